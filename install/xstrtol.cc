// Reading unsigned numbers from option texts.
#include "install/xstrtol.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

static_assert(ULONG_MAX == UINT64_MAX, "strtoul must read 64-bit values");

NumberOutcome xstrtoul(const char *text, int base, uint64_t *value)
{
    assert(0 <= base && base <= 36);
    // strtoul would quietly negate a number after a minus sign.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '-')
        return number_invalid;
    errno = 0;
    char *end;
    unsigned long converted = strtoul(text, &end, base);
    if (end == text)
        return number_invalid;
    if (errno != 0 && errno != ERANGE)
        return number_invalid;
    *value = converted;
    return errno == ERANGE ? number_overflow : number_ok;
}
