// Command-line tests of -p: the source's times to the nanosecond.
#include "install/install_file.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

static constexpr timespec odd_access = {1000000000, 123456789};
static constexpr timespec odd_modification = {1100000000, 987654321};

static void set_odd_times(const std::string &path)
{
    const timespec times[2] = {odd_access, odd_modification};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Reading the source for the copy moves its access time on, so the copy
// is compared with the times the source had before.
static void expect_odd_times(const struct stat &st)
{
    EXPECT_EQ(odd_access.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(odd_access.tv_nsec, st.st_atim.tv_nsec);
    EXPECT_EQ(odd_modification.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(odd_modification.tv_nsec, st.st_mtim.tv_nsec);
}

TEST(InstallTimes, PreservedToTheNanosecond)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *content;
    };
    const Case cases[] = {
        {"copy only", {"-p", "src", "dest"}, "SRC"},
        {"long option", {"--preserve-timestamps", "src", "dest"}, "SRC"},
        // The fake strip rewrites the file, which gives it new times.
        {"after strip", {"-p", "-s", "src", "dest"}, "stripped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "src", "SRC");
        set_odd_times(t / "src");
        RunOptions options;
        options.env = {fake_strip(t, "printf stripped > \"$1\"\n")};
        RunResult r = run_install(t, c.args, options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        expect_odd_times(status_of(t / "dest"));
        EXPECT_EQ(c.content, read_file(t / "dest"));
    }
}

// The copy's own time setting is a wish: its failure is told and the file
// still goes in. Setting them again after strip is part of the install:
// its failure keeps the old file and fails the run.
TEST(InstallTimes, FailedTimeSettingWarnsOrFails)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *faults;
        int status;
        const char *err;
        const char *content;
    };
    const Case cases[] = {
        {"copy only",
         {"-p", "src", "dest"},
         "futimens:1:EPERM",
         0,
         "install: preserving times for `dest': Operation not permitted\n",
         "SRC"},
        {"copy's own, before strip",
         {"-p", "-s", "src", "dest"},
         "futimens:1:EPERM",
         0,
         "install: preserving times for `dest': Operation not permitted\n",
         "stripped"},
        {"after strip",
         {"-p", "-s", "src", "dest"},
         "futimens:2:EPERM",
         1,
         "install: cannot set time stamps for `dest': Operation not "
         "permitted\n",
         "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "src", "SRC");
        write_file(t / "dest", "old");
        set_odd_times(t / "src");
        RunOptions options;
        options.env = {fake_strip(t, "printf stripped > \"$1\"\n")};
        preload_faults(&options, c.faults);
        RunResult r = run_install(t, c.args, options);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.content, read_file(t / "dest"));
        EXPECT_EQ((std::vector<std::string>{"bin", "dest", "src"}),
                  entries_of(t.path));
    }
}

TEST(InstallTimes, NotPreservedWithoutTheOption)
{
    TempDir t;
    write_file(t / "src", "SRC");
    set_odd_times(t / "src");
    RunResult r = run_install(t, {"src", "dest"});
    EXPECT_EQ(0, r.status);
    EXPECT_GT(status_of(t / "dest").st_mtim.tv_sec, 1100000000);
}

TEST(InstallTimes, SpecialSourceGetsItsTimes)
{
    SKIP_UNLESS_ROOT("to make a device node");
    // A device is read as data into a regular copy, which gets the times
    // like any other.
    TempDir t;
    ASSERT_EQ(0, mknod((t / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)));
    set_odd_times(t / "null");
    RunResult r = run_install(t, {"-p", "null", "dest"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    struct stat dest = status_of(t / "dest");
    EXPECT_TRUE(S_ISREG(dest.st_mode));
    expect_odd_times(dest);
}

TEST(InstallTimes, MissingSourceIsReportedOnce)
{
    TempDir t;
    RunResult r = run_install(t, {"-p", "missing", "dest"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot stat `missing': No such file or directory\n",
              r.err);
    EXPECT_FALSE(exists(t / "dest"));
}
