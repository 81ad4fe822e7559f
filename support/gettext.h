// Message-catalog lookup shorthands for every user-visible text.
#pragma once

#include <libintl.h>

#include "support/diagnostics.h"

// Looks TEXT up in the current text domain, first setting up the locale
// when that still waits for its first need; the text itself is the key.
// Like gettext, it returns a format when given one, so that the compiler
// checks translated formats against their arguments.
__attribute__((format_arg(1))) inline char *translate(const char *text)
{
    ensure_locale();
    return gettext(text);
}
#define _(text) translate(text)

// Marks TEXT for extraction without looking it up (texts in static tables,
// translated where they are used).
#define N_(text) text
