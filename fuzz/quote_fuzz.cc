// Fuzzes the quoting of names in the POSIX locale and in C.UTF-8: the text
// between the marks is printable, and undoing its escapes gives the name.
#include <ctype.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "fuzz/fuzz_support.h"
#include "support/quote.h"

static locale_t posix_locale;
static locale_t utf8_locale;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    posix_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    utf8_locale = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    if (posix_locale == nullptr || utf8_locale == nullptr)
        abort();
    return 0;
}

static int octal_digit(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// Undoes the escapes of INNER, the text between the marks; false when a
// backslash starts no escape or an apostrophe stands unescaped, which
// would end the quotation early.
static bool unescape(const std::string &inner, std::string *name)
{
    static const char letters[] = "abfvnrt\\'";
    static const char bytes[] = "\a\b\f\v\n\r\t\\'";
    for (size_t i = 0; i < inner.size(); i++) {
        char c = inner[i];
        if (c == '\'')
            return false;
        if (c != '\\') {
            *name += c;
            continue;
        }
        if (++i == inner.size())
            return false;
        if (const char *l = strchr(letters, inner[i]); l && *l != '\0') {
            *name += bytes[l - letters];
            continue;
        }
        if (i + 2 >= inner.size())
            return false;
        int d0 = octal_digit(inner[i]), d1 = octal_digit(inner[i + 1]),
            d2 = octal_digit(inner[i + 2]);
        if (d0 < 0 || d0 > 3 || d1 < 0 || d2 < 0)
            return false;
        *name += static_cast<char>(d0 * 64 + d1 * 8 + d2);
        i += 2;
    }
    return true;
}

// Every character of TEXT is valid and printable in the current locale.
static bool all_printable(const std::string &text, bool utf8)
{
    if (!utf8) {
        for (unsigned char c : text)
            if (c < 0x20 || c > 0x7e)
                return false;
        return true;
    }
    mbstate_t state = {};
    for (size_t i = 0; i < text.size();) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == 0 || n > text.size() - i || !iswprint(wc))
            return false;
        i += n;
    }
    return true;
}

static void check_quoting(const std::string &name, bool utf8)
{
    std::string quoted = quote_name(name.c_str());
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '`' &&
               quoted.back() == '\'');
    std::string inner = quoted.substr(1, quoted.size() - 2);
    FUZZ_CHECK(all_printable(inner, utf8));
    std::string decoded;
    FUZZ_CHECK(unescape(inner, &decoded));
    FUZZ_CHECK(decoded == name);

    // A buffer too small keeps a prefix and still reports the full length.
    size_t size = name.size() % (quoted.size() + 1);
    std::vector<char> buffer(size + 1, '#');
    size_t length = quote_into_buffer(buffer.data(), size, name.c_str());
    FUZZ_CHECK(length == quoted.size());
    FUZZ_CHECK(memcmp(buffer.data(), quoted.data(), size) == 0);
    FUZZ_CHECK(buffer[size] == '#');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name = first_word(data, size);
    locale_t saved = uselocale(posix_locale);
    check_quoting(name, false);
    uselocale(utf8_locale);
    check_quoting(name, true);
    uselocale(saved);
    return 0;
}
