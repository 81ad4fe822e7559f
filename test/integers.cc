// Integer operands: checked as words and compared as decimal texts, so that
// no length of number can overflow.
#include "test/integers.h"

#include <ctype.h>

#include "support/diagnostics.h"
#include "support/gettext.h"
#include "support/quote.h"
#include "test/grammar.h"

// Only ASCII digits count; isdigit could accept more in some locales.
static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Blanks as the user's locale classifies them; only bytes above ASCII can
// differ from the C locale, so only they need it loaded.
static const char *skip_blanks(const char *p)
{
    for (;; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 128)
            ensure_locale();
        if (!isblank(c))
            return p;
    }
}

static const char *skip_zeros(const char *p)
{
    while (*p == '0')
        p++;
    return p;
}

static size_t count_digits(const char *p)
{
    size_t count = 0;
    while (is_digit(p[count]))
        count++;
    return count;
}

// Orders two digit strings without leading zeros by magnitude: the longer is
// larger, otherwise the first differing digit decides.
static int compare_magnitudes(const char *a, const char *b)
{
    while (*a == *b && is_digit(*a)) {
        a++;
        b++;
    }
    int difference =
        static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    size_t a_digits = count_digits(a);
    size_t b_digits = count_digits(b);
    if (a_digits != b_digits)
        return a_digits < b_digits ? -1 : 1;
    if (a_digits == 0)
        return 0;
    return difference;
}

const char *validate_integer(const char *word)
{
    const char *p = skip_blanks(word);
    const char *result;
    if (*p == '+') {
        p++;
        result = p;
    } else {
        result = p;
        if (*p == '-')
            p++;
    }
    if (!is_digit(*p))
        goto invalid;
    while (is_digit(*p))
        p++;
    if (*skip_blanks(p) != '\0')
        goto invalid;
    return result;
invalid:
    syntax_error(N_("invalid integer %s\n"), quote_name(word));
}

const char *length_to_text(uint64_t length, char *buffer)
{
    char *p = buffer + LENGTH_BUFFER_SIZE - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + length % 10);
        length /= 10;
    } while (length != 0);
    return p;
}

int compare_integer_text(const char *a, const char *b)
{
    if (*a == '-') {
        a = skip_zeros(a + 1);
        if (*b != '-') {
            if (is_digit(*a))
                return -1;
            return is_digit(*skip_zeros(b)) ? -1 : 0;
        }
        // Both negative: the larger magnitude is the smaller number.
        return compare_magnitudes(skip_zeros(b + 1), a);
    }
    if (*b == '-') {
        b = skip_zeros(b + 1);
        if (is_digit(*b))
            return 1;
        return is_digit(*skip_zeros(a)) ? 1 : 0;
    }
    return compare_magnitudes(skip_zeros(a), skip_zeros(b));
}
