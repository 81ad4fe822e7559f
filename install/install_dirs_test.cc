// Command-line tests of install creating directory paths: -d and -D with
// modes, owners, odd names and names longer than the system accepts.
#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

static constexpr uid_t nobody = 65534;

// A relative name of COUNT components of 199 bytes each.
static std::string deep_name(int count)
{
    std::string name;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            name += '/';
        name += std::string(198, 'd') + static_cast<char>('a' + i % 26);
    }
    return name;
}

// Opens ROOT/RELATIVE one component at a time, so that the whole name may
// be longer than a single system call accepts; with CREATE, makes the
// missing components 0755 on the way. Returns the descriptor or -1.
static int open_deep(const std::string &root, const std::string &relative,
                     bool create = false)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        std::string part = relative.substr(start, slash - start);
        if (create)
            mkdirat(fd, part.c_str(), 0755);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        start = slash + 1;
    }
    return fd;
}

// The status of NAME below the directory FD, or mode -1 when missing.
static int mode_at(int fd, const char *name)
{
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

TEST(InstallDirectories, LeadingModeWithoutOwnerWriteIsFixedAtTheEnd)
{
    TempDir t;
    RunResult r = run_install(t, {"-d", "-m", "0555", "a/b/c"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const char *name : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0555, mode_of(t / name));
    }
}

TEST(InstallDirectories, TrailingSlashesAreIgnored)
{
    TempDir t;
    RunResult r = run_install(t, {"-v", "-d", "a/b//"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("install: creating directory `a'\n"
              "install: creating directory `a/b'\n",
              r.err);
    EXPECT_EQ(0755, mode_of(t / "a/b"));
}

TEST(InstallDirectories, ExistingFinalDirectory)
{
    SKIP_UNLESS_ROOT("to give directories away");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int mode;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {
        {"plain mode leaves the mode", {"-d", "-m", "0755", "e"}, 0700, 0, 0},
        {"set-group-id mode is applied",
         {"-d", "-m", "2755", "e"},
         02755,
         0,
         0},
        {"sticky mode is applied", {"-d", "-m", "1777", "e"}, 01777, 0, 0},
        {"owner and group are applied",
         {"-d", "-o", "12", "-g", "34", "e"},
         0700,
         12,
         34},
        {"not announced", {"-v", "-d", "e"}, 0700, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        mkdir((t / "e").c_str(), 0700);
        ASSERT_EQ(0, chown((t / "e").c_str(), 0, 0));
        RunResult r = run_install(t, c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        struct stat st = status_of(t / "e");
        EXPECT_EQ(c.mode, static_cast<int>(st.st_mode & 07777));
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
    }
}

TEST(InstallDirectories, CreatedDirectoriesGetTheOwnerAndGroup)
{
    SKIP_UNLESS_ROOT("to give directories away");
    TempDir t;
    mkdir((t / "old").c_str(), 0755);
    RunResult r = run_install(t, {"-d", "-o", "12", "-g", "34", "old/x/y"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const char *name : {"old/x", "old/x/y"}) {
        SCOPED_TRACE(name);
        struct stat st = status_of(t / name);
        EXPECT_EQ(12u, st.st_uid);
        EXPECT_EQ(34u, st.st_gid);
    }
    // An existing leading directory is passed through unchanged.
    EXPECT_EQ(0u, status_of(t / "old").st_uid);
}

TEST(InstallDirectories, EmptyName)
{
    TempDir t;
    RunResult r = run_install(t, {"-d", ""});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: `': No such file or directory\n", r.err);
}

TEST(InstallDirectories, RelativeNameLongerThanThePathLimit)
{
    TempDir t;
    const std::string name = deep_name(25);
    ASSERT_GT(name.size(), 4096u);
    RunResult r = run_install(t, {"-d", "-m", "0750", name});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    int fd = open_deep(t.path, name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0750, mode_at(fd, "."));
    close(fd);
}

// From a working directory whose name is longer than the path limit and
// which its user may enter and write but not read, the return to it after
// each directory path must still work, or the later relative names would
// be refused.
TEST(InstallDirectories, UnprivilegedFromADeepUnreadableWorkingDirectory)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string name = deep_name(24);
    ASSERT_GT(t.path.size() + 1 + name.size(), 4800u);
    int fd = open_deep(t.path, name, true);
    ASSERT_GE(fd, 0);
    int src = openat(fd, "src", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(src, 0);
    ASSERT_EQ(3, write(src, "SRC", 3));
    close(src);
    ASSERT_EQ(0, fchown(fd, nobody, nobody));
    ASSERT_EQ(0, fchmod(fd, 0300));

    // The shell enters the directory piece by piece, since no single call
    // accepts its whole name.
    std::string script;
    for (size_t start = 0; start < name.size(); start += size_t{200} * 6)
        script +=
            "cd -P " + name.substr(start, size_t{200} * 6 - 1) + " || exit 9\n";
    script += "\"$0\" -d a/b c || exit 1\n"
              "\"$0\" -D src x/y/dst || exit 2\n";
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;
    RunResult r =
        run_program("/bin/sh", {"-c", script, install_program}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0755, mode_at(fd, "a/b"));
    EXPECT_EQ(0755, mode_at(fd, "c"));
    EXPECT_EQ(0755, mode_at(fd, "x/y"));
    EXPECT_EQ(0755, mode_at(fd, "x/y/dst"));
    struct stat st;
    ASSERT_EQ(0, fstatat(fd, "x/y/dst", &st, 0));
    EXPECT_EQ(nobody, st.st_uid);
    EXPECT_EQ(3, st.st_size);
    close(fd);
}

// The unprivileged user cannot read its working directory, and its name
// leads through a directory the user cannot search, so the process could
// not find its way back by name; nothing needs to, since making directory
// paths never leaves it, and relative names keep working.
TEST(InstallDirectories, RelativeNamesFromAWorkingDirectoryWithoutAWayBack)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string open_dir = t / "open";
    const std::string here = t / "locked/here";
    mkdir(open_dir.c_str(), 0777);
    chmod(open_dir.c_str(), 0777);
    mkdir((t / "locked").c_str(), 0700);
    mkdir(here.c_str(), 0700);
    write_file(open_dir + "/src", "S");
    write_file(here + "/src", "S");
    ASSERT_EQ(0, chown(here.c_str(), nobody, nobody));
    ASSERT_EQ(0, chmod(here.c_str(), 0300));
    RunOptions options;
    options.as_nobody = true;
    options.cwd = here;

    RunResult r = run_program(install_program,
                              {"-d", "a", "b", open_dir + "/c", "d"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const std::string &dir :
         {here + "/a", here + "/b", open_dir + "/c", here + "/d"})
        EXPECT_EQ(0755, mode_of(dir)) << dir;

    struct Case {
        const char *what;
        std::string source, dest;
    };
    const Case cases[] = {
        {"relative destination", open_dir + "/src", "x/y/dst"},
        {"relative source", "src", open_dir + "/x/y/one"},
        {"both absolute", open_dir + "/src", open_dir + "/x/y/two"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r = run_program(install_program, {"-D", c.source, c.dest}, options);
        std::string dest = c.dest[0] == '/' ? c.dest : here + "/" + c.dest;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ("S", read_file(dest));
        EXPECT_EQ(0755, mode_of(dest.substr(0, dest.rfind('/'))));
    }
}
