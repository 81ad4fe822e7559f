// Command-line tests of -b, --backup and -S: the methods, the report line
// and a backup that would be the source.
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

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

TEST(InstallBackups, BackupThatIsTheSourceIsRefusedHoweverSpelled)
{
    TempDir t;
    const std::string absolute = t.path + "/conf~";
    const char *spellings[] = {absolute.c_str(), "./conf~", "link"};
    for (const char *source : spellings) {
        SCOPED_TRACE(source);
        write_file(t / "conf~", "ORIGINAL");
        write_file(t / "conf", "new");
        unlink((t / "link").c_str());
        ASSERT_EQ(0, symlink("conf~", (t / "link").c_str()));
        RunOptions options;
        options.unset = {"VERSION_CONTROL", "SIMPLE_BACKUP_SUFFIX"};
        RunResult r = run_install(t, {"-b", source, "conf"}, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(std::string("install: backing up `conf' would destroy "
                              "source;  `") +
                      source + "' not copied\n",
                  r.err);
        EXPECT_EQ("ORIGINAL", read_file(t / "conf~"));
        EXPECT_EQ("new", read_file(t / "conf"));
        EXPECT_EQ((std::vector<std::string>{"conf", "conf~", "link"}),
                  entries_of(t.path));
    }
}
