// Command-line tests of the grammar: dispatch by count, connectives,
// parentheses and the syntax-error messages.
#include "test/grammar.h"

#include <sys/resource.h>

#include <stdexcept>

#include "testing/test_cli.h"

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

// Words named without quotation marks are quoted when they hold a
// character that quoting escapes, so every diagnostic stays one line.
TEST(Grammar, UnprintableWordsInUnquotedMessages)
{
    expect_commands({
        {{"-\n", "x"}, 2, "test: `-\\n': unary operator expected\n"},
        {{"a", "b\nc", "d"}, 2, "test: `b\\nc': binary operator expected\n"},
        {{"a", "\033[2J", "d"},
         2,
         "test: `\\033[2J': binary operator expected\n"},
        {{"(", "a", "-a", "b", "c\rd", ")"},
         2,
         "test: ')' expected, found `c\\rd'\n"},
        // Printable words stay as they are, apostrophes and backslashes too.
        {{"a", "it's", "d"}, 2, "test: it's: binary operator expected\n"},
        {{"a", "b\\c", "d"}, 2, "test: b\\c: binary operator expected\n"},
        {{"-\\", "x"}, 2, "test: -\\: unary operator expected\n"},
    });
}

// DEPTH opening parentheses around a five-word expression of CONTENT,
// then DEPTH closing ones. Five words keep each enclosed expression whole.
static std::vector<std::string> nested(int depth, const std::string &content)
{
    std::vector<std::string> words(depth, "(");
    for (const char *w : {"x", "-a", "", "-o", ""})
        words.push_back(w[0] == '\0' ? content : w);
    words.insert(words.end(), depth, ")");
    return words;
}

// Lowers the stack limit that children inherit, for the life of the value.
struct StackLimit {
    rlimit saved;
    explicit StackLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_STACK, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        if (setrlimit(RLIMIT_STACK, &lowered) != 0)
            throw std::runtime_error("cannot lower the stack limit");
    }
    ~StackLimit()
    {
        setrlimit(RLIMIT_STACK, &saved);
    }
};

TEST(Grammar, NestingLimit)
{
    const std::string too_deep = "test: expression nested too deeply\n";
    const int limit = max_nesting_depth;
    std::vector<std::string> past_negated = nested(limit + 1, "x");
    past_negated.insert(past_negated.begin(), "!");
    std::vector<CommandCase> cases = {
        {nested(limit, "x"), 0, ""},
        {nested(limit, ""), 1, ""},
        {nested(limit + 1, "x"), 2, too_deep},
        {past_negated, 2, too_deep},
    };
    expect_commands(cases);
    // Too many words for the argument space a small stack leaves.
    expect_commands({{std::vector<std::string>(150000, "("), 2, too_deep}});
    // In a small stack, which 5,000 unchecked levels would overflow, the
    // answers stay the same.
    StackLimit small(rlim_t{256} * 1024);
    cases.push_back({nested(3000, "x"), 2, too_deep});
    cases.push_back({std::vector<std::string>(5000, "("), 2, too_deep});
    expect_commands(cases);
}
