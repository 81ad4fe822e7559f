// Reading unsigned numbers from option texts.
#pragma once

#include <stdint.h>

// Outcomes of xstrtoul.
enum NumberOutcome {
    number_ok,
    // The number does not fit in 64 bits; the largest value was stored.
    number_overflow,
    // No number: nothing was stored.
    number_invalid,
};

// Reads an unsigned number in BASE (0 to 36; 0 picks decimal, octal after a
// leading 0 or hexadecimal after 0x) from the start of TEXT into *VALUE.
// Leading white space and a "+" are accepted, a "-" is not; what follows
// the number is not examined.
NumberOutcome xstrtoul(const char *text, int base, uint64_t *value);
