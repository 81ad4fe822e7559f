// Tests of the manual pages: they format without a warning and name every
// option of install and every operator of test.
#include <ctype.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test/operators.h"
#include "testing/testing.h"

static const std::string man_dir = MAN_DIR;

// PAGE formatted as plain text, on one long line per paragraph so that
// no option is split by a line break or a hyphenation.
static std::string render(const std::string &page)
{
    RunOptions options;
    options.env = {"LC_ALL=C"};
    RunResult r = run_program(GROFF,
                              {"-man", "-Tascii", "-P-cbou", "-rLL=400n",
                               "-rHY=0", man_dir + "/" + page},
                              options);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

// Whether WORD stands in TEXT on its own: not inside a longer option or
// word.
static bool has_word(const std::string &text, const std::string &word)
{
    auto part_of_word = [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '-';
    };
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !part_of_word(text[at - 1])) &&
            (end == text.size() || !part_of_word(text[end])))
            return true;
    }
    return false;
}

TEST(ManPages, FormatWithoutWarnings)
{
    for (const char *page : {"test.1", "install.1"}) {
        SCOPED_TRACE(page);
        RunResult r =
            run_program(GROFF, {"-ww", "-z", "-man", man_dir + "/" + page});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }
}

// The options are those the help text lists in its option column.
TEST(ManPages, InstallPageNamesEveryOptionOfTheHelpText)
{
    RunOptions options;
    options.env = {"LC_ALL=C"};
    RunResult help =
        run_program(std::string(BIN_DIR) + "/install", {"--help"}, options);
    ASSERT_EQ(0, help.status);
    std::set<std::string> listed;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at < 2 || at > 6 || line[at] != '-')
            continue;
        if (line[at + 1] != '-') {
            listed.insert(line.substr(at, 2));
            at += 2;
            if (line.compare(at, 2, ", ") != 0)
                continue;
            at += 2;
        }
        if (line.compare(at, 2, "--") == 0)
            listed.insert(line.substr(
                at,
                line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2) -
                    at));
    }
    for (const char *known : {"-b", "--backup", "-T", "--no-target-directory",
                              "--preserve-timestamps", "--version"})
        ASSERT_TRUE(listed.count(known)) << known << " not read from --help";

    std::string page = render("install.1");
    for (const std::string &option : listed)
        EXPECT_TRUE(has_word(page, option)) << option << " missing";
}

// The operators are whatever the recognisers accept among all words of a
// dash and one or two letters and the punctuation operators; the
// connectives belong to the grammar.
TEST(ManPages, TestPageNamesEveryOperator)
{
    std::string letters;
    for (char c = 'a'; c <= 'z'; c++)
        letters += {c, static_cast<char>(toupper(c))};
    std::set<std::string> accepted = {"!", "-a", "-o", "(", ")", "-l"};
    for (char first : letters) {
        std::string one = {'-', first};
        if (is_unary_operator(one.c_str()) || is_binary_operator(one.c_str()))
            accepted.insert(one);
        for (char second : letters) {
            std::string two = one + second;
            if (is_binary_operator(two.c_str()))
                accepted.insert(two);
        }
    }
    for (const char *word : {"=", "!=", "==", "<", ">", "<=", ">="})
        if (is_binary_operator(word))
            accepted.insert(word);
    for (const char *known : {"-e", "-N", "-nt", "-ge", "="})
        ASSERT_TRUE(accepted.count(known)) << known << " not recognised";

    std::string page = render("test.1");
    for (const std::string &word : accepted)
        EXPECT_TRUE(has_word(page, word)) << word << " missing";
}

// The version in the footer of PAGE in DIR: the last word of its .TH line.
static std::string footer_version(const std::string &dir,
                                  const std::string &page)
{
    std::string text = read_file(dir + "/" + page);
    std::string th = text.substr(0, text.find('\n'));
    std::string marker = "\"dastrel ";
    size_t at = th.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    return th.substr(at, th.find('"', at) - at);
}

// The installed pages show what --version prints; the pages as written,
// the project's own version, which a packager's setting may replace.
TEST(ManPages, FooterShowsTheVersion)
{
    RunResult r = run_program(std::string(BIN_DIR) + "/install", {"--version"});
    std::string first = r.out.substr(0, r.out.find('\n'));
    std::string version = first.substr(first.rfind(' ') + 1);
    for (const char *page : {"install.1", "test.1"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(version, footer_version(INSTALLED_MAN_DIR, page)) << first;
        EXPECT_EQ(PROJECT_VERSION, footer_version(man_dir, page));
    }
}
