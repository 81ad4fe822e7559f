// Tests of word matching with abbreviations and of its failure reports.
#include "backup/argmatch.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "testing/backup_methods.h"
#include "testing/testing.h"

// Checks the index found for each word of small tables, then the messages and exit status of
// failures. Whatever writes a report runs inside EXPECT_EXIT, in a child process, so that standard
// error and the status can be compared together. The table of methods is shared by most tests and
// pairs each word with a value by position, synonyms side by side.
static constexpr const char *methods[] = {
    "none", "off",      "simple", "never", "existing",
    "nil",  "numbered", "t",      nullptr,
};
static constexpr uint32_t method_values[] = {0, 0, 1, 1, 2, 2, 3, 3};

TEST(MatchArgument, MethodWordsAndAbbreviations)
{
    struct Case {
        const char *arg;
        ptrdiff_t index;
    };
    // "n" begins words of all four values, hence -2, while "ne" begins only "never". "nonesuch"
    // and "numberedx" run past the end of a listed word, and a word never matches a longer
    // argument.
    static constexpr Case cases[] = {
        {"t", 7},        {"nu", 6},         {"ne", 3},        {"ni", 5},
        {"no", 0},       {"n", -2},         {"e", 4},         {"s", 2},
        {"o", 1},        {"x", -1},         {"nonesuch", -1}, {"none", 0},
        {"numbered", 6}, {"numberedx", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        // The 4 is the size in bytes of one uint32_t value.
        EXPECT_EQ(c.index, match_argument(c.arg, methods, method_values, 4));
    }
}

TEST(MatchArgument, SynonymsAndExactWords)
{
    // "ye" abbreviates only synonyms; "on" abbreviates words of different
    // values but is itself a word, listed after them.
    static constexpr const char *words[] = {"yes",  "yeah", "one",
                                            "only", "on",   nullptr};
    static constexpr char values[] = {'y', 'y', '1', 'o', 'n'};
    struct Case {
        const char *arg;
        ptrdiff_t index;
    };
    // For "on", "one" becomes the candidate and "only" makes it ambiguous, yet the scan goes on
    // and returns 4 at the exact word. "ye" keeps the first synonym, index 0.
    static constexpr Case cases[] = {
        {"ye", 0}, {"yea", 1}, {"on", 4}, {"onl", 3}, {"o", -2}, {"", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(c.index, match_argument(c.arg, words, values, 1));
    }
}

TEST(ListValidArguments, GroupsSynonymsOnOneLine)
{
    // Listing returns normally, so the child has to call exit itself for EXPECT_EXIT to see a
    // status.
    EXPECT_EXIT(
        {
            list_valid_arguments(methods, method_values, 4);
            exit(0);
        },
        testing::ExitedWithCode(0), exactly(valid_methods));
}

TEST(MatchArgumentOrDie, AmbiguousWordEndsWithTryLine)
{
    EXPECT_EXIT(
        {
            name_program("prog");
            match_argument_or_die("backup type", "n", methods, method_values, 4,
                                  argmatch_die);
        },
        testing::ExitedWithCode(1),
        exactly("prog: ambiguous argument `n' for `backup type'\n" +
                valid_methods + "Try `prog --help' for more information.\n"));
}

// Lets a test reach the code after the call to die. It has to be noexcept, or it would not convert
// to the parameter's type.
static void return_quietly() noexcept
{
}

TEST(MatchArgumentOrDie, ReturnsWhenDieReturns)
{
    // "s" begins only "simple", so the handler is not called and no child process is needed.
    EXPECT_EQ(2, match_argument_or_die("ctx", "s", methods, method_values, 4,
                                       return_quietly));
    // Status 3 means that the index was -1. It differs from the 1 of the usual handler, so the two
    // endings can't be confused.
    EXPECT_EXIT(
        {
            name_program("prog");
            ptrdiff_t index = match_argument_or_die(
                "ctx", "x", methods, method_values, 4, return_quietly);
            exit(index == -1 ? 3 : 4);
        },
        testing::ExitedWithCode(3),
        exactly("prog: invalid argument `x' for `ctx'\n" + valid_methods));
}

// A catalog's quotation marks reach every quoted word of the report, the
// listed ones as well as the argument and the context.
TEST(MatchArgumentOrDie, QuotesAsTheCatalogSays)
{
    // Builds the expected text with the same bytes that the catalog below gives for the two quote
    // characters.
    auto q = [](const std::string &word) {
        return "\xe2\x80\x98" + word + "\xe2\x80\x99";
    };
    TempDir dir;
    write_catalog(dir.path, "C.UTF-8",
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"'", "\xe2\x80\x99"},
                   {"`", "\xe2\x80\x98"}});
    // Environment and catalog directory change in the child only, so other tests keep theirs.
    // LANGUAGE is removed because GNU gettext prefers it to LC_ALL when it chooses a catalog.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C.UTF-8", 1);
            unsetenv("LANGUAGE");
            catalog_directory = dir.path.c_str();
            start_program("prog");
            name_program("prog");
            match_argument_or_die("backup type", "n", methods, method_values, 4,
                                  return_quietly);
            exit(0);
        },
        testing::ExitedWithCode(0),
        exactly("prog: ambiguous argument " + q("n") + " for " +
                q("backup type") + "\nValid arguments are:\n  - " + q("none") +
                ", " + q("off") + "\n  - " + q("simple") + ", " + q("never") +
                "\n  - " + q("existing") + ", " + q("nil") + "\n  - " +
                q("numbered") + ", " + q("t") + "\n"));
}
