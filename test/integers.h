// Integer operands written as words: validation, the length form's text and
// comparison of decimal texts of any length.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Room for the 20 digits of the largest 64-bit length and a terminator.
constexpr size_t LENGTH_BUFFER_SIZE = 21;

// Checks that WORD is an integer: optional blanks, an optional sign, one or
// more digits, optional blanks. Returns a pointer into WORD at the number
// (a "-" kept, a "+" dropped). A malformed word ends the process with
// "invalid integer" naming the whole word.
const char *validate_integer(const char *word);

// Writes LENGTH in decimal into BUFFER, which holds LENGTH_BUFFER_SIZE
// bytes, and returns a pointer to its first digit inside BUFFER.
const char *length_to_text(uint64_t length, char *buffer);

// Compares the integer texts A and B, each an optional "-" and digits that
// end at the first non-digit: negative when A is less than B, zero when they
// are equal, positive when A is greater. Never converts, so any length works.
int compare_integer_text(const char *a, const char *b);
