// Message-catalog lookup shorthands for every user-visible text.
#pragma once

#include <libintl.h>

// Looks TEXT up in the current text domain; the text itself is the key.
#define _(text) gettext(text)

// Marks TEXT for extraction without looking it up (texts in static tables,
// translated where they are used).
#define N_(text) text
