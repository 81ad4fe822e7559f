// Tests of name quoting: escapes, locales, slots and errno.
#include "support/quote.h"

#include <errno.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "testing/testing.h"

// Runs with the locale named and puts the C locale back afterwards.
struct LocaleScope {
    explicit LocaleScope(const char *name)
    {
        ok = setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope()
    {
        setlocale(LC_ALL, "C");
    }
    bool ok;
};

TEST(QuoteName, Escapes)
{
    struct Case {
        const char *locale, *name, *inner;
    };
    static constexpr Case cases[] = {
        {"C", "abc", "abc"},
        {"C", "", ""},
        {"C", "it's", "it\\'s"},
        {"C", "a`b", "a`b"},
        {"C", "a b$*c", "a b$*c"},
        {"C", "a\nb\tc\\d", "a\\nb\\tc\\\\d"},
        {"C", "\a\b\f\v\r", "\\a\\b\\f\\v\\r"},
        {"C", "\033x\177", "\\033x\\177"},
        {"C", "@home", "@home"},
        {"C", "\001", "\\001"},
        {"C", "caf\xc3\xa9", "caf\\303\\251"},
        {"C", "\xff", "\\377"},
        {"C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"C.UTF-8", "\xff", "\\377"},
        {"C.UTF-8", "ab\xc3", "ab\\303"},
        {"C.UTF-8", "\xc3(", "\\303("},
        {"C.UTF-8", "\xc2\x85", "\\302\\205"},
        {"C.UTF-8", "\xe2\x80\x99'", "\xe2\x80\x99\\'"},
        // A byte refused once stays refused; one that only began an
        // incomplete character is tried afresh.
        {"C.UTF-8", "\xff\xc3\xa9\xff\x80", "\\377\xc3\xa9\\377\\200"},
        {"C.UTF-8", "\xc3(\xc3\xa9\xc3", "\\303(\xc3\xa9\\303"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.name);
        LocaleScope scope(c.locale);
        ASSERT_TRUE(scope.ok);
        EXPECT_EQ(std::string("`") + c.inner + "'", quote_name(c.name));
    }
}

// A translation whose marks are multibyte: the closing mark inside a name
// is escaped as a whole, and nothing else is mistaken for it.
TEST(QuoteName, MultibyteMarksFromTheCatalog)
{
    TempDir dir;
    write_catalog(dir.path, "C.UTF-8",
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"'", "\xe2\x80\x99"},
                   {"`", "\xe2\x80\x98"}});
    LocaleScope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok);
    bindtextdomain(TEXT_DOMAIN, dir.path.c_str());
    textdomain(TEXT_DOMAIN);
    struct Case {
        const char *name, *inner;
    };
    static constexpr Case cases[] = {
        {"it's", "it's"},
        {"it\xe2\x80\x99s", "it\\\xe2\x80\x99s"},
        {"\xe2\x80\x99\xe2\x80\x99", "\\\xe2\x80\x99\\\xe2\x80\x99"},
        {"\xe2\x80\x98", "\xe2\x80\x98"},
        {"a\xe2\x80", "a\\342\\200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string("\xe2\x80\x98") + c.inner + "\xe2\x80\x99",
                  quote_name(c.name));
    }
    bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
    textdomain("messages");
}

TEST(QuoteIntoBuffer, MeasuresAndTruncates)
{
    EXPECT_EQ(5u, quote_into_buffer(nullptr, 0, "abc"));
    char buffer[4];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(5u, quote_into_buffer(buffer, sizeof buffer, "abc"));
    EXPECT_EQ(0, memcmp(buffer, "`abc", 4)); // no room for a terminator
    char fits[6];
    EXPECT_EQ(5u, quote_into_buffer(fits, sizeof fits, "abc"));
    EXPECT_STREQ("`abc'", fits);
}

TEST(QuoteNameN, SlotsGrowAndStayApart)
{
    std::string long_name(300, 'n');
    const char *grown = quote_name(long_name.c_str());
    EXPECT_EQ("`" + long_name + "'", grown);
    const char *reused = quote_name("x");
    EXPECT_EQ(grown, reused); // the grown area is kept for later names
    EXPECT_STREQ("`x'", reused);

    const char *one = quote_name_n(1, "second");
    const char *zero = quote_name_n(0, "first");
    EXPECT_EQ(grown, zero); // the table's growth keeps slot 0's area
    EXPECT_STREQ("`second'", one);
    EXPECT_STREQ("`first'", zero);
    quote_name_n(0, "again");
    EXPECT_STREQ("`again'", zero);
    EXPECT_STREQ("`second'", one);
    EXPECT_STREQ("`fifth'", quote_name_n(5, "fifth"));
    EXPECT_STREQ("`second'", quote_name_n(1, "second"));
}

// Slot n needs a count of n + 1, which the largest n cannot have.
TEST(QuoteNameNDeathTest, UnreachableSlotIsExhaustion)
{
    EXPECT_EXIT(quote_name_n(UINT_MAX, "x"), testing::ExitedWithCode(1),
                ": memory exhausted\n$");
}

TEST(QuoteNameN, KeepsErrno)
{
    std::string long_name(1000, 'e');
    errno = ENOENT;
    quote_name(long_name.c_str());
    EXPECT_EQ(ENOENT, errno);
    errno = EACCES;
    quote_name_n(7, "x");
    EXPECT_EQ(EACCES, errno);
    errno = EPERM;
    char buffer[8];
    quote_into_buffer(buffer, sizeof buffer, "y");
    EXPECT_EQ(EPERM, errno);
}
