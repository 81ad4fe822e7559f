// Command-line tests of install: rejections and their order, and the
// options that end the run at once.
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Tables of argument lists drive the tests here: every row runs install through run_install in a
// Scratch of its own, then has its exit status and output compared with what the row expects.
// Rejections compares the whole of standard error, so a row with two mistakes also shows which is
// found first. OptionParserComplaints pins down just the two ends of the message, and
// HelpAndVersionEndTheOptions the start of standard output. Rows share no files, so they can be
// added or reordered freely, except that the later ones in Rejections are grouped by the order of
// checks.
TEST(InstallCommandLine, Rejections)
{
    struct Case {
        const char *what;
        // The words after the program name, and NAME=value settings for this run alone.
        std::vector<std::string> args, env;
        // Compared in full, so a second complaint after the expected one fails the row too.
        std::string err;
        // Paths are relative to the scratch directory. The default lets a row leave the list out,
        // and nothing is then checked about what was created.
        std::vector<std::string> absent = {}; // names that must not appear
    };
    // The rows count on `dir` being a directory, `file` existing without being one, and `missing`
    // not existing. The check order is fixed by rows with several mistakes: "-g -1 -o -1" must
    // report the user although the group comes first on the command line, so that order is
    // install's own and not that of the words. The trailing slash rows differ by errno: `missing/`
    // does not exist, while `file/` fails with "Not a directory" and gets the "accessing" wording.
    const Case cases[] = {
        {"no operand", {}, {}, "install: missing file operand\n" + try_help},
        {"one operand",
         {"a"},
         {},
         "install: missing destination file operand after `a'\n" + try_help},
        {"-t without a source",
         {"-t", "dir"},
         {},
         "install: missing file operand\n" + try_help},
        {"-t twice, same directory",
         {"-t", "dir", "-t", "dir", "a"},
         {},
         "install: multiple target directories specified\n",
         {"dir/a"}},
        {"-t missing",
         {"-t", "missing", "a"},
         {},
         "install: accessing `missing': No such file or directory\n"},
        {"-t names a file",
         {"-t", "file", "a"},
         {},
         "install: target `file' is not a directory\n"},
        {"-d with -s",
         {"-d", "-s", "x"},
         {},
         "install: the strip option may not be used when installing a "
         "directory\n",
         {"x"}},
        {"-d with -t",
         {"-d", "-t", "dir", "x"},
         {},
         "install: target directory not allowed when installing a "
         "directory\n",
         {"x"}},
        {"ambiguous --backup word",
         {"--backup=n", "a", "b"},
         {},
         "install: ambiguous argument `n' for `backup type'\n" + valid_methods +
             try_help,
         {"b"}},
        {"invalid --backup word",
         {"--backup=nonesuch", "a", "b"},
         {},
         "install: invalid argument `nonesuch' for `backup type'\n" +
             valid_methods + try_help,
         {"b"}},
        {"invalid VERSION_CONTROL with -b",
         {"-b", "a", "b"},
         {"VERSION_CONTROL=x"},
         "install: invalid argument `x' for `$VERSION_CONTROL'\n" +
             valid_methods + try_help,
         {"b"}},
        {"-t with -T",
         {"-t", "dir", "-T", "a"},
         {},
         "install: Cannot combine --target-directory (-t) and "
         "--no-target-directory (-T)\n",
         {"dir/a"}},
        {"-T with three operands",
         {"-T", "a", "b", "c"},
         {},
         "install: extra operand `c'\n" + try_help,
         {"b", "c"}},
        {"-d -T with three operands",
         {"-d", "-T", "x", "y", "z"},
         {},
         "install: extra operand `z'\n" + try_help,
         {"x", "y", "z"}},
        {"three operands, last a file",
         {"a", "a", "file"},
         {},
         "install: target `file' is not a directory\n"},
        {"three operands, last missing",
         {"a", "a", "missing"},
         {},
         "install: target `missing' is not a directory\n"},
        {"trailing slash, missing",
         {"a", "missing/"},
         {},
         "install: target `missing/' is not a directory: No such file or "
         "directory\n",
         {"missing"}},
        {"empty last operand",
         {"a", ""},
         {},
         "install: target `' is not a directory: No such file or "
         "directory\n"},
        {"last operand cannot be examined",
         {"a", "file/x"},
         {},
         "install: accessing `file/x': Not a directory\n"},
        {"trailing slash on a file",
         {"a", "file/"},
         {},
         "install: accessing `file/': Not a directory\n"},
        {"mode 8",
         {"-m", "8", "a", "b"},
         {},
         "install: invalid mode `8'\n",
         {"b"}},
        {"empty mode",
         {"-m", "", "a", "b"},
         {},
         "install: invalid mode `'\n",
         {"b"}},
        {"invalid owner",
         {"-o", "-1", "a", "b"},
         {},
         "install: invalid user `-1'\n",
         {"b"}},
        {"invalid group",
         {"-g", "4294967296", "a", "b"},
         {},
         "install: invalid group `4294967296'\n",
         {"b"}},
        {"invalid owner with -d",
         {"-d", "-o", "", "x"},
         {},
         "install: invalid user `'\n",
         {"x"}},
        // The order of the checks.
        {"-t is examined while the options are read",
         {"-d", "-t", "missing", "x"},
         {},
         "install: accessing `missing': No such file or directory\n",
         {"x"}},
        {"-t before -d with -s",
         {"-d", "-s", "-t", "file", "x"},
         {},
         "install: target `file' is not a directory\n"},
        {"-d with -s before -d with -t",
         {"-d", "-t", "dir", "-s", "x"},
         {},
         "install: the strip option may not be used when installing a "
         "directory\n"},
        {"-d with -t before the backup word",
         {"-d", "-t", "dir", "--backup=n", "x"},
         {},
         "install: target directory not allowed when installing a "
         "directory\n"},
        {"backup word before the operand count",
         {"--backup=n"},
         {},
         "install: ambiguous argument `n' for `backup type'\n" + valid_methods +
             try_help},
        {"operand count before -t with -T",
         {"-t", "dir", "-T"},
         {},
         "install: missing file operand\n" + try_help},
        {"operand count before the mode",
         {"-m", "8", "a"},
         {},
         "install: missing destination file operand after `a'\n" + try_help},
        {"extra operand before the mode",
         {"-T", "-m", "8", "a", "b", "c"},
         {},
         "install: extra operand `c'\n" + try_help},
        {"target operand before the mode",
         {"-m", "8", "a", "a", "file"},
         {},
         "install: target `file' is not a directory\n"},
        {"mode before owner",
         {"-m", "8", "-o", "-1", "a", "b"},
         {},
         "install: invalid mode `8'\n"},
        {"owner before group",
         {"-g", "-1", "-o", "-1", "a", "b"},
         {},
         "install: invalid user `-1'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew inside the loop: many rows assert that `b` or `x` is absent, which a leftover
        // from an earlier row would spoil.
        Scratch s;
        RunOptions options;
        options.env = c.env;
        // Keeps the caller's own backup settings out of the results. The row that sets
        // VERSION_CONTROL=x names it in both lists and expects `x' to be reported, so a setting in
        // env has to win over the removal here.
        options.unset = {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"};
        RunResult r = run_install(s.dir, c.args, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        // A rejection has to come before anything is created. With "-d -T x y z" the extra operand
        // is `z`, yet `x` and `y` must not have been made either.
        for (const std::string &name : c.absent)
            EXPECT_FALSE(exists(s.dir / name)) << name;
    }
}

// Holds the part of a parser error that does not depend on the platform: the program name in
// front, the hint at the end, status 1 and no `b` created. What stands between the two is not
// compared.
TEST(InstallCommandLine, OptionParserComplaints)
{
    // The wording is the platform's; the "Try" line and status are ours.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"-x", "a", "b"}, {"a", "b", "-m"},
        {"--mode"},  {"--ver"},        {"--help=x"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0]);
        Scratch s;
        RunResult r = run_install(s.dir, args);
        EXPECT_EQ(1, r.status);
        // Position 0 means the message starts with the program name; find gives npos when the name
        // is nowhere in it.
        EXPECT_EQ(0u, r.err.find("install: "));
        // Must stop the test when it fails: with a shorter message the unsigned subtraction below
        // would wrap around and substr would throw.
        ASSERT_GE(r.err.size(), try_help.size());
        EXPECT_EQ(try_help, r.err.substr(r.err.size() - try_help.size()));
        EXPECT_FALSE(exists(s.dir / "b"));
    }
}

// Shows that options act in the order they are read. "--help --bogus" prints the help and
// succeeds, while "--bogus --help" fails before the help is reached.
TEST(InstallCommandLine, HelpAndVersionEndTheOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_start; // null: nothing on standard output
    };
    // The bad mode and owner before --version do no harm because those values are checked only
    // after the options have been read, whereas "-t missing" is examined at once and so beats
    // --help. The clash of -d with -s is likewise not reached, and `--he` is accepted as short for
    // --help.
    const Case cases[] = {
        {{"--help", "--bogus"}, 0, "Usage: install [OPTION]..."},
        {{"--bogus", "--help"}, 1, nullptr},
        {{"--version", "--bogus"}, 0, "install (Ombrel dastrel) "},
        {{"-x", "--version"}, 1, nullptr},
        {{"-m", "8", "-o", "-1", "--version"}, 0, "install (Ombrel "},
        {{"-t", "missing", "--help"}, 1, nullptr},
        {{"-d", "-s", "--he"}, 0, "Usage: "},
    };
    for (const Case &c : cases) {
        // Uses the first two words as the label, so a row needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Scratch s;
        RunResult r = run_install(s.dir, c.args);
        EXPECT_EQ(c.status, r.status);
        // A failing run must complain on standard error and print nothing else; a successful one
        // must do the reverse.
        if (c.out_start == nullptr) {
            EXPECT_EQ("", r.out);
            EXPECT_NE("", r.err);
        } else {
            // Just the beginning is matched, which leaves the rest of the help and the version
            // text free to change.
            EXPECT_EQ(0u, r.out.find(c.out_start)) << r.out;
            EXPECT_EQ("", r.err);
        }
    }
}
