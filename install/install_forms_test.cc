// Command-line tests of the forms of install: one file, files into a
// directory, -d and -D, and one failed operand not stopping the others.
#include "install/install.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Each test runs install on a scratch tree of its own and then compares the exit status, the text
// on both streams where it matters, and the tree left behind. The expectations rely on that tree
// starting with a file a holding "A", a file named file holding "F", and an empty directory dir.
// Operands are relative to the scratch directory, and messages must repeat them that way.
// Table-driven tests build a new tree for each row, so no row can see what an earlier one
// installed. Where one operand fails, the tests check both the failure and the work done for its
// neighbours.
TEST(InstallForms, SourceToDest)
{
    Scratch s;
    write_file(s.dir / "b", "old");
    // The old content and the narrow mode differ from what is expected afterwards, so a copy that
    // kept the destination's mode would show up as 0600 instead of 0755.
    chmod((s.dir / "b").c_str(), 0600);
    RunResult r = run_install(s.dir, {"-c", "a", "b"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("A", read_file(s.dir / "b"));
    EXPECT_EQ(0755, mode_of(s.dir / "b"));
    // Comparing the whole listing also proves that no temporary or backup name is left beside b.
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
    // An empty dir shows that -T did not fall back to installing dir/a.
    EXPECT_EQ(std::vector<std::string>{}, entries_of(t.dir / "dir"));
}

TEST(InstallForms, SourcesIntoADirectory)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *out;
    };
    // The rows with a verbose option must all print the same lines, so "dir/" joined with "a" has
    // to give dir/a and not dir//a. The -D rows leave out -v and therefore expect no output.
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
        // Only the last component of a source counts: sub/b must become dir/b, never dir/sub/b,
        // even with -D.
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
    // The missing source stands between two good ones, so the test covers both a copy made before
    // the failure and one made after it.
    RunResult r = run_install(s.dir, {"a", "missing", "b", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot stat `missing': No such file or directory\n",
              r.err);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), entries_of(s.dir / "dir"));
}

// Into a directory a new name is taken in one step, and only a name found
// taken is looked at: what stands there is judged as before any copy.
TEST(InstallForms, WhatStandsUnderTheNameIsJudged)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *err;
        const char *a; // dir/a afterwards
    };
    const Case cases[] = {
        {"a directory",
         {"a", "b", "dir"},
         1,
         "install: cannot overwrite directory `dir/a' with non-directory\n",
         nullptr},
        {"the source itself",
         {"dir/a", "b", "dir"},
         1,
         "install: `dir/a' and `dir/a' are the same file\n",
         "old"},
        {"an older file", {"a", "b", "dir"}, 0, "", "A"},
        {"a dangling link", {"a", "b", "dir"}, 0, "", "A"},
        {"a link to a file", {"a", "b", "dir"}, 0, "", "A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        write_file(s.dir / "b", "B");
        // The label also selects the set-up below. A renamed or new label that matches no branch
        // gets the plain file holding "old", which is what the rows "the source itself" and "an
        // older file" need. Making it a std::string lets == compare text and not pointers.
        std::string what = c.what;
        std::string a = s.dir / "dir/a";
        // Both link targets are relative, so they resolve from dir: "../file" is the scratch
        // tree's own file, and "nowhere" would be dir/nowhere.
        if (what == "a directory")
            mkdir(a.c_str(), 0755);
        else if (what == "a dangling link")
            ASSERT_EQ(0, symlink("nowhere", a.c_str()));
        else if (what == "a link to a file")
            ASSERT_EQ(0, symlink("../file", a.c_str()));
        else
            write_file(a, "old");
        RunResult r = run_install(s.dir, c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        // b comes after the judged operand in each row, so it must arrive even where the first
        // operand is refused with status 1.
        EXPECT_EQ("B", read_file(s.dir / "dir/b"));
        EXPECT_EQ((std::vector<std::string>{"a", "b"}),
                  entries_of(s.dir / "dir"));
        struct stat st;
        // With stat, a surviving link to a regular file would look like a regular file. lstat
        // shows whether the link itself was replaced.
        ASSERT_EQ(0, lstat(a.c_str(), &st));
        // A null expectation marks the row where the directory must survive; it has no content to
        // compare.
        if (c.a == nullptr) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(c.a, read_file(a));
        // Copying through the link, and not replacing it, would have turned this "F" into "A".
        EXPECT_EQ("F", read_file(s.dir / "file"));
    }
}

TEST(InstallForms, SecondSourceOfTheSameNameIsRefused)
{
    Scratch s;
    mkdir((s.dir / "sub").c_str(), 0755);
    write_file(s.dir / "sub/a", "other");
    // Both sources map to dir/a. Nothing stood there before the run, so the refusal concerns the
    // copy made moments earlier; an older file would simply be replaced.
    RunResult r = run_install(s.dir, {"a", "sub/a", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: will not overwrite just-created `dir/a' with "
              "`sub/a'\n",
              r.err);
    EXPECT_EQ("A", read_file(s.dir / "dir/a"));
}

// Among many operands, the two that share a name are found wherever
// they stand, and only the later one is refused.
TEST(InstallForms, SharedNameAmongManySources)
{
    Scratch s;
    mkdir((s.dir / "sub").c_str(), 0755);
    std::vector<std::string> args;
    for (int i = 0; i < 40; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%d", i);
        // Each file holds its own name, so the content of a copy tells which source it came from.
        write_file(s.dir / name, name);
        args.push_back(name);
    }
    write_file(s.dir / "sub/f3", "other");
    // The clashing operand follows f39, which puts 36 other names between it and f3. Comparing
    // only neighbouring operands would miss the pair.
    args.push_back("sub/f3");
    args.push_back("dir");
    RunResult r = run_install(s.dir, args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: will not overwrite just-created `dir/f3' with "
              "`sub/f3'\n",
              r.err);
    // The copies are f0 to f39, once each; the refused operand adds no entry.
    EXPECT_EQ(40u, entries_of(s.dir / "dir").size());
    EXPECT_EQ("f3", read_file(s.dir / "dir/f3"));
}

TEST(InstallForms, CreateDirectories)
{
    Scratch s;
    // Three operands give three messages, but not one each: y/z also reports its parent y, while
    // dir already exists and is passed over silently. These -v lines go to standard error, so
    // standard output stays empty.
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

    // Together with -d, -T does not turn q into a destination: both operands are created, with the
    // mode from -m.
    r = run_install(s.dir, {"-d", "-T", "-m", "0700", "p", "q"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0700, mode_of(s.dir / "p"));
    EXPECT_EQ(0700, mode_of(s.dir / "q"));
}

TEST(InstallForms, OneDirectoryNotMadeDoesNotStopTheOthers)
{
    Scratch s;
    // The bad operands alternate with good ones, so y and z each follow a failure. For file/x the
    // message names file, the component that blocked it, and not the whole operand.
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
    // The mode from -m is for the file alone; the directories made on the way keep 0755. The copy
    // line goes to standard output and the directory lines to standard error.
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
    // With -v still given, an empty standard error proves that no directory was created again.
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
    // The copy line is missing although -v is given, because the copy is not reached once a
    // leading directory fails.
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(exists(s.dir / "nowhere"));
}
