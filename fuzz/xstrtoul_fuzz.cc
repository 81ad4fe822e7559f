// Fuzzes the unsigned-number reader against a model written from its
// contract: the first byte picks the base, the rest is the text.
#include <ctype.h>

#include "fuzz/fuzz_support.h"
#include "install/xstrtol.h"

// Runs xstrtoul and model on the same text and base, and requires equal outcomes and equal stored
// values. The model leaves its output untouched on invalid text and ignores whatever follows the
// last digit.
static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above the largest base, 36, so the digit loop in model also stops at the terminating NUL.
    return 99;
}

static bool has_hex_prefix(const char *p)
{
    // An x with no hex digit after it is no prefix: "0xg" reads as 0 and stops at the x.
    return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
           digit_value(p[2]) < 16;
}

static NumberOutcome model(const char *p, int base, uint64_t *value)
{
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '-' || base == 1)
        return number_invalid;
    if (*p == '+')
        p++;
    if ((base == 0 || base == 16) && has_hex_prefix(p)) {
        base = 16;
        p += 2;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    bool any = false, overflow = false;
    uint64_t v = 0;
    for (; digit_value(*p) < base; p++) {
        any = true;
        unsigned __int128 next =
            static_cast<unsigned __int128>(v) * base + digit_value(*p);
        // The flag stays set because v is cut to 64 bits below and later digits may fit again.
        if (next > UINT64_MAX)
            overflow = true;
        v = static_cast<uint64_t>(next);
    }
    if (!any)
        return number_invalid;
    *value = overflow ? UINT64_MAX : v;
    return overflow ? number_overflow : number_ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int base = data[0] % 37;
    std::string text = first_word(data + 1, size - 1);
    // Equal starting values expose a write to got on invalid text.
    uint64_t got = 12345, want = 12345;
    NumberOutcome outcome = xstrtoul(text.c_str(), base, &got);
    FUZZ_CHECK(outcome == model(text.c_str(), base, &want));
    FUZZ_CHECK(got == want);
    return 0;
}
