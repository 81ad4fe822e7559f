// Command-line tests of install: rejections and their order, the forms,
// -m and backups.
#include "install/install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/command_line_testing.h"
#include "support/testing.h"

// A directory holding the regular files a ("A") and file ("F"), and the
// empty directory dir.
struct Scratch {
    TempDir dir;
    Scratch()
    {
        write_file(dir / "a", "A");
        write_file(dir / "file", "F");
        mkdir((dir / "dir").c_str(), 0755);
    }
};

// The names in PATH, sorted, without "." and "..".
static std::vector<std::string> entries_of(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

static const std::string valid_methods = "Valid arguments are:\n"
                                         "  - `none', `off'\n"
                                         "  - `simple', `never'\n"
                                         "  - `existing', `nil'\n"
                                         "  - `numbered', `t'\n";

TEST(InstallCommandLine, Rejections)
{
    struct Case {
        const char *what;
        std::vector<std::string> args, env;
        std::string err;
        std::vector<std::string> absent = {}; // names that must not appear
    };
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
        Scratch s;
        RunOptions options;
        options.env = c.env;
        options.unset = {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"};
        RunResult r = run_install(s.dir, c.args, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        for (const std::string &name : c.absent)
            EXPECT_FALSE(exists(s.dir / name)) << name;
    }
}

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
        EXPECT_EQ(0u, r.err.find("install: "));
        ASSERT_GE(r.err.size(), try_help.size());
        EXPECT_EQ(try_help, r.err.substr(r.err.size() - try_help.size()));
        EXPECT_FALSE(exists(s.dir / "b"));
    }
}

TEST(InstallCommandLine, HelpAndVersionEndTheOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_start; // null: nothing on standard output
    };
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
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Scratch s;
        RunResult r = run_install(s.dir, c.args);
        EXPECT_EQ(c.status, r.status);
        if (c.out_start == nullptr) {
            EXPECT_EQ("", r.out);
            EXPECT_NE("", r.err);
        } else {
            EXPECT_EQ(0u, r.out.find(c.out_start)) << r.out;
            EXPECT_EQ("", r.err);
        }
    }
}

TEST(InstallForms, SourceToDest)
{
    Scratch s;
    write_file(s.dir / "b", "old");
    chmod((s.dir / "b").c_str(), 0600);
    RunResult r = run_install(s.dir, {"-c", "a", "b"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("A", read_file(s.dir / "b"));
    EXPECT_EQ(0755, mode_of(s.dir / "b"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "dir", "file"}),
              entries_of(s.dir.path));
}

TEST(InstallForms, LastOperandAnExistingDirectory)
{
    Scratch s;
    RunResult r = run_install(s.dir, {"a", "dir"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("A", read_file(s.dir / "dir/a"));

    // With -T the directory itself is the destination, and the copy
    // engine refuses to replace it.
    Scratch t;
    r = run_install(t.dir, {"-T", "a", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot overwrite directory `dir' with "
              "non-directory\n",
              r.err);
    EXPECT_EQ(std::vector<std::string>{}, entries_of(t.dir / "dir"));
}

TEST(InstallForms, SourcesIntoADirectory)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *out;
    };
    const Case cases[] = {
        {"last operand",
         {"-v", "a", "sub/b", "dir"},
         "`a' -> `dir/a'\n`sub/b' -> `dir/b'\n"},
        {"-t",
         {"-v", "-t", "dir", "a", "sub/b"},
         "`a' -> `dir/a'\n`sub/b' -> `dir/b'\n"},
        {"--target-directory and a trailing slash",
         {"--verbose", "--target-directory=dir/", "a", "sub/b"},
         "`a' -> `dir/a'\n`sub/b' -> `dir/b'\n"},
        {"-D has no effect", {"-D", "a", "sub/b", "dir"}, ""},
        {"-D has no effect with -t", {"-D", "-t", "dir", "a", "sub/b"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        mkdir((s.dir / "sub").c_str(), 0755);
        write_file(s.dir / "sub/b", "B");
        RunResult r = run_install(s.dir, c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ((std::vector<std::string>{"a", "b"}),
                  entries_of(s.dir / "dir"));
        EXPECT_EQ("A", read_file(s.dir / "dir/a"));
        EXPECT_EQ("B", read_file(s.dir / "dir/b"));
        EXPECT_EQ(0755, mode_of(s.dir / "dir/b"));
        EXPECT_EQ((std::vector<std::string>{"a", "dir", "file", "sub"}),
                  entries_of(s.dir.path));
    }
}

TEST(InstallForms, OneFailedSourceDoesNotStopTheOthers)
{
    Scratch s;
    write_file(s.dir / "b", "B");
    RunResult r = run_install(s.dir, {"a", "missing", "b", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot stat `missing': No such file or directory\n",
              r.err);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), entries_of(s.dir / "dir"));
}

TEST(InstallForms, SecondSourceOfTheSameNameIsRefused)
{
    Scratch s;
    mkdir((s.dir / "sub").c_str(), 0755);
    write_file(s.dir / "sub/a", "other");
    RunResult r = run_install(s.dir, {"a", "sub/a", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: will not overwrite just-created `dir/a' with "
              "`sub/a'\n",
              r.err);
    EXPECT_EQ("A", read_file(s.dir / "dir/a"));
}

TEST(InstallForms, CreateDirectories)
{
    Scratch s;
    RunResult r = run_install(s.dir, {"-v", "-d", "x", "y/z", "dir"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("install: creating directory `x'\n"
              "install: creating directory `y'\n"
              "install: creating directory `y/z'\n",
              r.err);
    for (const char *name : {"x", "y", "y/z"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0755, mode_of(s.dir / name));
    }
    EXPECT_EQ(std::vector<std::string>{}, entries_of(s.dir / "dir"));

    r = run_install(s.dir, {"-d", "-T", "-m", "0700", "p", "q"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0700, mode_of(s.dir / "p"));
    EXPECT_EQ(0700, mode_of(s.dir / "q"));
}

TEST(InstallForms, OneDirectoryNotMadeDoesNotStopTheOthers)
{
    Scratch s;
    RunResult r = run_install(s.dir, {"-d", "file/x", "y", "file", "z"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot create directory `file': File exists\n"
              "install: `file' exists but is not a directory\n",
              r.err);
    EXPECT_EQ(0755, mode_of(s.dir / "y"));
    EXPECT_EQ(0755, mode_of(s.dir / "z"));
}

TEST(InstallForms, LeadingDirectories)
{
    Scratch s;
    RunResult r = run_install(s.dir, {"-D", "-v", "-m", "0700", "a", "x/y/b"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("install: creating directory `x'\n"
              "install: creating directory `x/y'\n",
              r.err);
    EXPECT_EQ("`a' -> `x/y/b'\n", r.out);
    EXPECT_EQ(0755, mode_of(s.dir / "x"));
    EXPECT_EQ(0755, mode_of(s.dir / "x/y"));
    EXPECT_EQ(0700, mode_of(s.dir / "x/y/b"));
    EXPECT_EQ("A", read_file(s.dir / "x/y/b"));

    // Existing leading directories are accepted as they are.
    chmod((s.dir / "x/y").c_str(), 0750);
    r = run_install(s.dir, {"-D", "-v", "a", "x/y/c"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0750, mode_of(s.dir / "x/y"));
    EXPECT_EQ(0755, mode_of(s.dir / "x/y/c"));

    // A plain name has no directory part to create.
    r = run_install(s.dir, {"-D", "-v", "a", "c"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ((std::vector<std::string>{"a", "c", "dir", "file", "x"}),
              entries_of(s.dir.path));
}

TEST(InstallForms, LeadingDirectoryNotMade)
{
    // A dangling link cannot be made a directory nor entered.
    Scratch s;
    ASSERT_EQ(0, symlink("nowhere", (s.dir / "link").c_str()));
    RunResult r = run_install(s.dir, {"-D", "-v", "a", "link/y/b"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot create directory `link': File exists\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(exists(s.dir / "nowhere"));
}

TEST(InstallModes, ThroughTheModeOption)
{
    struct Case {
        const char *text;
        int mode; // -1: invalid
    };
    static constexpr Case cases[] = {
        {"755", 0755},
        {"0755", 0755},
        {"07777", 07777},
        {"10000", -1},
        {"u=rwx,go=rX", 0755},
        {"a=rX", 0444},
        {"u+s", 04000},
        {"o+s", 0},
        {"+t", 01000},
        {"=rw", 0666},
        {"u=rw,g=u", 0660},
        {"u=rwx,o=u", 0707},
        {"ug=rw,o=g-w", 0664},
        {"u+x,", -1},
        {"", -1},
        {"758", -1},
        {"u=go", -1},
        {"g=u+w", 020},
    };
    Scratch s;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.text + "\"");
        std::string dest = std::string("m") + std::to_string(n++);
        RunResult r = run_install(s.dir, {"--mode", c.text, "a", dest});
        if (c.mode < 0) {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(std::string("install: invalid mode `") + c.text + "'\n",
                      r.err);
            EXPECT_FALSE(exists(s.dir / dest));
        } else {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ("", r.err);
            EXPECT_EQ(c.mode, mode_of(s.dir / dest));
        }
    }
}

TEST(InstallBackups, ThroughTheCommandLine)
{
    struct Case {
        const char *what;
        std::vector<std::string> env, args;
        const char *backup;            // "": no backup is made
        const char *earlier = nullptr; // an existing numbered backup
    };
    const Case cases[] = {
        {"-b alone: existing method, no numbered backup yet",
         {},
         {"-b", "a", "b"},
         "b~"},
        {"-b with an empty VERSION_CONTROL",
         {"VERSION_CONTROL="},
         {"-b", "a", "b"},
         "b~"},
        {"-b with VERSION_CONTROL",
         {"VERSION_CONTROL=numbered"},
         {"-b", "a", "b"},
         "b.~1~"},
        {"VERSION_CONTROL alone makes no backup",
         {"VERSION_CONTROL=numbered"},
         {"a", "b"},
         ""},
        {"--backup=t", {}, {"--backup=t", "a", "b"}, "b.~1~"},
        {"an abbreviated word", {}, {"--backup=nu", "a", "b"}, "b.~1~"},
        {"a later -b keeps the word",
         {},
         {"--backup=numbered", "-b", "a", "b"},
         "b.~1~"},
        {"a later --backup keeps the word",
         {},
         {"--backup=numbered", "--backup", "a", "b"},
         "b.~1~"},
        {"the word beats VERSION_CONTROL",
         {"VERSION_CONTROL=numbered"},
         {"--backup=simple", "a", "b"},
         "b~"},
        {"an empty word falls back to VERSION_CONTROL",
         {"VERSION_CONTROL=t"},
         {"--backup=", "a", "b"},
         "b.~1~"},
        {"existing with a numbered backup present",
         {},
         {"--backup=nil", "a", "b"},
         "b.~4~",
         "b.~3~"},
        {"-S alone turns backups on", {}, {"-S", ".orig", "a", "b"}, "b.orig"},
        {"--suffix", {}, {"--suffix=.orig", "a", "b"}, "b.orig"},
        {"SIMPLE_BACKUP_SUFFIX with -b",
         {"SIMPLE_BACKUP_SUFFIX=.old"},
         {"-b", "a", "b"},
         "b.old"},
        {"SIMPLE_BACKUP_SUFFIX alone makes no backup",
         {"SIMPLE_BACKUP_SUFFIX=.old"},
         {"a", "b"},
         ""},
        {"-S beats SIMPLE_BACKUP_SUFFIX",
         {"SIMPLE_BACKUP_SUFFIX=.old"},
         {"-S", ".new", "a", "b"},
         "b.new"},
        {"-S with the none method",
         {},
         {"--backup=none", "-S", ".x", "a", "b"},
         ""},
        {"off", {}, {"--backup=off", "a", "b"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        write_file(s.dir / "b", "old");
        std::vector<std::string> expected = {"a", "b", "dir", "file"};
        if (c.earlier != nullptr) {
            write_file(s.dir / c.earlier, "older");
            expected.push_back(c.earlier);
        }
        if (*c.backup != '\0')
            expected.push_back(c.backup);
        std::sort(expected.begin(), expected.end());
        RunOptions options;
        options.unset = {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"};
        options.env = c.env;
        RunResult r = run_install(s.dir, c.args, options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ("A", read_file(s.dir / "b"));
        EXPECT_EQ(expected, entries_of(s.dir.path));
        if (*c.backup != '\0') {
            EXPECT_EQ("old", read_file(s.dir / c.backup));
        }
    }
}

TEST(InstallBackups, ReportLineNamesTheBackup)
{
    Scratch s;
    write_file(s.dir / "dir/a", "old");
    RunOptions options;
    options.unset = {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"};
    RunResult r = run_install(s.dir, {"-v", "-b", "a", "dir"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("`a' -> `dir/a' (backup: `dir/a~')\n", r.out);
    EXPECT_EQ("old", read_file(s.dir / "dir/a~"));
}
