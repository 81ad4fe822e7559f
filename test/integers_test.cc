// Tests of integer operands: validation, the length form and comparison of
// decimal texts of any length.
#include "test/integers.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "test/grammar.h"

// A failed validation prints the invocation name from the parser state.
static void use_program_name()
{
    // The array and its name are static because word_list keeps pointing at them after this
    // function returns, when a later validation may still read the name.
    static char name[] = "test";
    static char *argv[] = {name, nullptr};
    word_list = argv;
    word_count = 1;
}

// compare_integer_text promises only the sign of its result: for 7 against 3 it returns the byte
// difference 4. Reducing it to -1, 0 or 1 lets the table state one exact order per row.
static int sign(int value)
{
    return (value > 0) - (value < 0);
}

// The rows with 20 or more digits exceed 64 bits, so they pass only while the texts are compared
// digit by digit. For 9 against 10 the digit count decides, not the first digit.
TEST(IntegerText, ValidatesAndCompares)
{
    struct Case {
        const char *a, *b;
        int order;
    };
    static constexpr Case cases[] = {
        {"0", "0", 0},
        {"-0", "0", 0},
        {"-0", "+0", 0},
        {"000", "-000", 0},
        {"007", "7", 0},
        {"-007", "-7", 0},
        {"+5", "5", 0},
        {" 5", "5", 0},
        {"\t5", "5", 0},
        {"5 \t", "5", 0},
        {" \t -12  ", "-12", 0},
        {"1", "2", -1},
        {"9", "10", -1},
        {"10", "9", 1},
        {"099", "100", -1},
        {"-5", "3", -1},
        {"3", "-5", 1},
        {"-0", "-1", 1},
        {"0", "-1", 1},
        {"-1", "0", -1},
        {"-10", "-9", -1},
        {"-9", "-10", 1},
        {"-19", "-18", -1},
        {"12345678901234567890123", "12345678901234567890122", 1},
        {"-12345678901234567890123", "-12345678901234567890122", -1},
        {"12345678901234567890123", "9999999999999999999999", 1},
        {"-12345678901234567890123", "9", -1},
        {"00012345678901234567890123", "12345678901234567890123", 0},
        {"18446744073709551616", "18446744073709551615", 1},
    };
    use_program_name();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("`") + c.a + "' `" + c.b + "'");
        const char *a = validate_integer(c.a);
        const char *b = validate_integer(c.b);
        EXPECT_EQ(c.order, sign(compare_integer_text(a, b)));
        // Swapping the operands must mirror the order. This also runs each row with a minus sign
        // on one side only through the other branch of the comparison.
        EXPECT_EQ(-c.order, sign(compare_integer_text(b, a)));
    }
}

TEST(IntegerText, ValidationDropsBlanksAndPlus)
{
    EXPECT_STREQ("5", validate_integer("+5"));
    // The result points into the word itself, so the trailing blank is still there. The comparison
    // copes because it stops at the first non-digit.
    EXPECT_STREQ("-5 ", validate_integer("  -5 "));
}

TEST(IntegerTextDeathTest, RejectsMalformedWords)
{
    use_program_name();
    // A newline and a vertical tab are white space but not blanks to isblank, so both are refused
    // around a number, unlike the tab in the table above.
    static constexpr const char *words[] = {
        "",    " ",   "+",   "-",  "+-1",  "-+1", "--1",
        "5\n", "\n5", "5 5", "7x", "0x10", "1e3", "\v5",
    };
    for (const char *word : words) {
        SCOPED_TRACE(word);
        EXPECT_EXIT(validate_integer(word), testing::ExitedWithCode(2),
                    "^test: invalid integer `");
    }
}

TEST(LengthToText, WritesDecimalDigits)
{
    struct Case {
        uint64_t length;
        const char *text;
    };
    // The largest length has 20 digits and fills the buffer together with its terminator, so its
    // text starts at buffer[0].
    static constexpr Case cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {1234567, "1234567"},
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[LENGTH_BUFFER_SIZE];
        const char *text = length_to_text(c.length, buffer);
        EXPECT_STREQ(c.text, text);
        // Digits are written backwards from the end, so the text is right-aligned: 7 starts at
        // index 19 of the 21 bytes.
        EXPECT_EQ(buffer + LENGTH_BUFFER_SIZE - 1 - strlen(c.text), text);
    }
}
