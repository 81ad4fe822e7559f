// Command-line tests of the grammar: dispatch by count, connectives,
// parentheses and the syntax-error messages.
#include "test/grammar.h"

#include "test/cli_testing.h"

TEST(Grammar, FixedRulesByCount)
{
    expect_commands({
        {{}, 1, ""},
        {{""}, 1, ""},
        {{"x"}, 0, ""},
        {{"!"}, 0, ""},
        {{"("}, 0, ""},
        {{")"}, 0, ""},
        {{"-n"}, 0, ""},
        {{"-z"}, 0, ""},
        {{"-a"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"!", ""}, 0, ""},
        {{"!", "x"}, 1, ""},
        {{"-n", "x"}, 0, ""},
        {{"-n", ""}, 1, ""},
        {{"=", "=", "="}, 0, ""},
        {{"!", "=", "x"}, 1, ""},
        {{"(", "=", ")"}, 1, ""},
        {{"(", "", ")"}, 1, ""},
        {{"(", "x", ")"}, 0, ""},
        {{"!", "!", "x"}, 0, ""},
        {{"!", "-z", "x"}, 0, ""},
        {{"x", "-a", ""}, 1, ""},
        {{"", "-o", "x"}, 0, ""},
        {{"!", "", "-a", ""}, 0, ""},
        {{"!", "a", "=", "a"}, 1, ""},
        {{"(", "!", "x", ")"}, 1, ""},
        {{"(", "-n", "", ")"}, 1, ""},
        {{"(", "-z", "", ")"}, 0, ""},
    });
}

TEST(Grammar, GeneralGrammar)
{
    expect_commands({
        // "!" covers one term only beyond four words.
        {{"!", "", "-a", "", "-a", "x"}, 1, ""},
        {{"", "-a", "x", "-o", "y"}, 0, ""},
        {{"x", "-o", "", "-a", "y"}, 0, ""},
        {{"", "-o", "x", "-a", ""}, 1, ""},
        {{"(", "a", "-a", "b", ")"}, 0, ""},
        {{"(", "", "-o", "b", ")"}, 0, ""},
        {{"!", "(", "", "-o", "b", ")"}, 1, ""},
        {{"a", "=", "a", "-a", "b", "!=", "c"}, 0, ""},
        {{"a", "=", "b", "-o", "-n", "c"}, 0, ""},
        {{"-z", "", "-a", "-n", "x"}, 0, ""},
        {{"-l", "ab", "-eq", "2", "-a", "x"}, 0, ""},
        {{"x", "-a", "(", "-n", "", ")"}, 1, ""},
        // Four enclosed words take the four-word rules: "!" covers all three.
        {{"x", "-a", "(", "!", "", "-a", "", ")"}, 0, ""},
    });
}

TEST(Grammar, SyntaxErrors)
{
    expect_commands({
        {{"-Q", "x"}, 2, "test: -Q: unary operator expected\n"},
        {{"-l", "x"}, 2, "test: -l: unary operator expected\n"},
        {{"-Q", "x", "-a", "y"}, 2, "test: -Q: unary operator expected\n"},
        {{"-l", "x", "-a", "y"}, 2, "test: -l: unary operator expected\n"},
        {{"a", "b"}, 2, "test: missing argument after `b'\n"},
        {{"a", "b", "c"}, 2, "test: b: binary operator expected\n"},
        {{"a", "==", "a"}, 2, "test: ==: binary operator expected\n"},
        {{"x", "y", "z", "w", "v"}, 2, "test: extra argument `y'\n"},
        {{"x", "-a"}, 2, "test: missing argument after `-a'\n"},
        {{"x", "-a", "y", "-a"}, 2, "test: missing argument after `-a'\n"},
        {{"x", "-a", "!"}, 2, "test: missing argument after `!'\n"},
        {{"x", "-a", "-n"}, 2, "test: missing argument after `-n'\n"},
        {{"(", "(", "a", ")", ")"}, 2, "test: missing argument after `)'\n"},
        {{"(", "a", "-a", "b"}, 2, "test: ')' expected\n"},
        {{"(", "a", "-a", "b", "c", ")"}, 2, "test: ')' expected, found c\n"},
        {{"x", "-o", "(", "y"}, 2, "test: ')' expected\n"},
        {{"x", "-o", "-t", "abc"}, 2, "test: invalid integer `abc'\n"},
        {{"x", "it's", "y", "z", "w"}, 2, "test: extra argument `it\\'s'\n"},
        {{"x", "a\tb", "c", "d", "e"}, 2, "test: extra argument `a\\tb'\n"},
    });
}
