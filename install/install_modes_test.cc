// Command-line tests of -m: octal and symbolic modes.
#include "install/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// The expressions themselves are the mode unit's, and an invalid one is
// among the command-line errors; these rows show that -m reaches the file,
// set-ID bits included, with no umask applied.
TEST(InstallModes, ThroughTheModeOption)
{
    struct Case {
        const char *text;
        int mode;
    };
    static constexpr Case cases[] = {
        {"07777", 07777},
        {"u=rwx,go=rX", 0755},
        {"=rw", 0666},
    };
    Scratch s;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.text + "\"");
        std::string dest = std::string("m") + std::to_string(n++);
        RunResult r = run_install(s.dir, {"--mode", c.text, "a", dest});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.mode, mode_of(s.dir / dest));
    }
}

// Copies into a directory may be created with their mode at once; every
// way of getting there ends with exactly the mode asked for.
TEST(InstallModes, IntoADirectoryExactlyAsAsked)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool old; // a file stands under the name before
        int mode;
    };
    std::string self = std::to_string(geteuid());
    const Case cases[] = {
        {"new", {"-m", "644"}, false, 0644},
        {"no access at all", {"-m", "0"}, false, 0},
        {"set-ID bits", {"-m", "6755"}, false, 06755},
        {"sticky", {"-m", "1644"}, false, 01644},
        {"given to its owner", {"-m", "4755", "-o", self}, false, 04755},
        {"replacing a file", {"-m", "640"}, true, 0640},
        {"with a backup", {"-b", "-m", "640"}, true, 0640},
    };
    Scratch s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = s.dir / "into";
        ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
        mkdir(dir.c_str(), 0755);
        if (c.old)
            write_file(dir + "/a", "old");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"a", "file", "into"});
        RunResult r = run_install(s.dir, args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        for (const char *name : {"a", "file"})
            EXPECT_EQ(c.mode, mode_of(dir + "/" + name)) << name;
        // Only its owner's mode, not root's powers, lets the copy be read.
        if ((c.mode & 0400) != 0) {
            EXPECT_EQ("A", read_file(dir + "/a"));
        }
    }
}

// The raw form of a default access list: the owner rwx, the group and
// the mask r-x, others nothing; so a file made with mode 0644 in its
// directory gets 0640.
static std::string narrowing_access_list()
{
    std::string list;
    auto put = [&list](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; i++)
            list += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4); // the format's version
    for (auto [tag, permissions] :
         {std::pair{0x01, 7}, {0x04, 5}, {0x10, 5}, {0x20, 0}}) {
        put(tag, 2);
        put(permissions, 2);
        put(0xffffffff, 4);
    }
    return list;
}

// A directory whose default access list would narrow a new file's mode
// still gets files of exactly the mode asked for.
TEST(InstallModes, DefaultAccessListDoesNotNarrowTheMode)
{
    Scratch s;
    std::string dir = s.dir / "listed";
    mkdir(dir.c_str(), 0755);
    std::string list = narrowing_access_list();
    if (setxattr(dir.c_str(), "system.posix_acl_default", list.data(),
                 list.size(), 0) != 0)
        GTEST_SKIP() << "no default access lists here: " << strerror(errno);
    std::string probe = dir + "/probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0640, mode_of(probe)) << "the list does not narrow modes";
    unlink(probe.c_str());
    RunResult r = run_install(s.dir, {"-m", "644", "a", "file", "listed"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const char *name : {"a", "file"})
        EXPECT_EQ(0644, mode_of(dir + "/" + name)) << name;
}

static bool has_access_list(const std::string &path)
{
    return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Whether nobody can do to PATH what the shell command ACTION ("cat" or
// "tee -a") does with it.
static bool nobody_can(const std::string &action, const std::string &path)
{
    RunOptions options;
    options.as_nobody = true;
    options.stdin_text = "nobody was here\n";
    RunResult r = run_program(
        "/bin/sh", {"-c", action + " \"$0\" >/dev/null 2>&1", path}, options);
    return r.status == 0;
}

// In a directory of nobody's, nobody's default access list would let it
// read or rewrite root's files: they get exactly the mode asked for. In a
// directory of root's own, the list it set stays the files' own.
TEST(InstallModes, AnotherUsersDefaultAccessListGivesNothingAway)
{
    SKIP_UNLESS_ROOT("to install into a directory of nobody's");
    Scratch s;
    chmod(s.dir.path.c_str(), 0755);
    std::string list = access_list_granting_nobody();
    for (const char *dir : {"stage", "rooted"}) {
        std::string path = s.dir / dir;
        mkdir(path.c_str(), 0755);
        if (setxattr(path.c_str(), "system.posix_acl_default", list.data(),
                     list.size(), 0) != 0)
            GTEST_SKIP() << "no default access lists here: " << strerror(errno);
    }
    ASSERT_EQ(0, chown((s.dir / "stage").c_str(), nobody_uid, nobody_gid));
    chmod((s.dir / "a").c_str(), 0644);
    ASSERT_TRUE(nobody_can("cat", s.dir / "a"));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *made;
        int mode;
    };
    const Case cases[] = {
        {"-o root -g daemon -m 640",
         {"-o", "root", "-g", "daemon", "-m", "640", "a", "stage/f640"},
         "stage/f640",
         0640},
        {"-m 660", {"-m", "660", "a", "stage/f660"}, "stage/f660", 0660},
        {"into the directory",
         {"-m", "640", "-t", "stage", "a"},
         "stage/a",
         0640},
        {"-D into it", {"-D", "-m", "600", "a", "stage/d"}, "stage/d", 0600},
        {"over a file of root's",
         {"-m", "640", "file", "stage/f640"},
         "stage/f640",
         0640},
        // Directories root makes there carry nobody's list on.
        {"-D with new directories",
         {"-D", "-m", "640", "a", "stage/usr/lib/x"},
         "stage/usr/lib/x",
         0640},
        {"into a directory -D made",
         {"-m", "660", "-t", "stage/usr/lib", "a"},
         "stage/usr/lib/a",
         0660},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_install(s.dir, c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        std::string made = s.dir / c.made;
        EXPECT_EQ(c.mode, mode_of(made));
        EXPECT_FALSE(has_access_list(made));
        EXPECT_FALSE(nobody_can("cat", made));
        EXPECT_FALSE(nobody_can("tee -a", made));
    }
    RunResult r = run_install(s.dir, {"-m", "640", "a", "rooted/a"});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(has_access_list(s.dir / "rooted/a"));
    EXPECT_TRUE(nobody_can("cat", s.dir / "rooted/a"));
}
