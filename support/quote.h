// Quoting of names for diagnostics: locale quotation marks around the name,
// unsafe bytes escaped in backslash notation.
#pragma once

#include <stddef.h>

// One slot's text area.
struct QuoteSlot {
    size_t capacity;
    char *text;
};

// Writes the quoted form of NAME into BUFFER, storing at most SIZE bytes,
// and returns the full length of the quoted form without terminator, even
// when that is more than fits. A terminator follows when the length is less
// than SIZE; SIZE 0 (BUFFER may be null) only measures. Keeps errno.
size_t quote_into_buffer(char *buffer, size_t size, const char *name);

// The quoted form of NAME in slot N, valid until the next request for the
// same slot; the caller must not free it. Keeps errno.
const char *quote_name_n(unsigned int n, const char *name);

// quote_name_n in slot 0: the first name of a message.
const char *quote_name(const char *name);
