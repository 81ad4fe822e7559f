// Command-line tests of installing one file: owner and group, strip and
// preserved time stamps.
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

// How numbers and names are read is the owner unit's; these rows show that
// both reach the file, and that an option not given or the all-bits-set
// number leaves the id as the copy made it.
TEST(InstallOwners, NumbersAndNames)
{
    SKIP_UNLESS_ROOT("to give files away");
    struct Case {
        const char *owner, *group; // null: option not given
        uid_t uid;
        gid_t gid;
    };
    static constexpr Case cases[] = {
        {"010", "0x10", 8, 16},
        {"nobody", nullptr, 65534, 0},
        {nullptr, "nogroup", 0, 65534},
        {"4294967295", "4294967295", 0, 0},
    };
    TempDir t;
    write_file(t / "src", "S");
    int n = 0;
    for (const Case &c : cases) {
        std::string what = "owner ";
        what += c.owner != nullptr ? c.owner : "-";
        what += ", group ";
        what += c.group != nullptr ? c.group : "-";
        SCOPED_TRACE(what);
        std::string dest = std::string("d") + std::to_string(n++);
        std::vector<std::string> args;
        if (c.owner != nullptr)
            args.insert(args.end(), {"-o", c.owner});
        if (c.group != nullptr)
            args.insert(args.end(), {"--group", c.group});
        args.insert(args.end(), {"-m", "4755", "src", dest});
        RunResult r = run_install(t, args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        struct stat st = status_of(t / dest);
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        // The mode comes after the owner, so a change of owner cannot
        // clear the set-user-id bit.
        EXPECT_EQ(04755u, st.st_mode & 07777);
    }
}

TEST(InstallOwners, UnprivilegedUser)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    chmod(t.path.c_str(), 0777);
    write_file(t / "a", "A");
    write_file(t / "b", "B");
    mkdir((t / "dir").c_str(), 0755);
    chmod((t / "dir").c_str(), 0777);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;

    // Without -o and -g the ids stay as they are, and nothing is said.
    RunResult r = run_program(install_program, {"a", "own"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0755, mode_of(t / "own"));
    EXPECT_EQ(65534u, status_of(t / "own").st_uid);

    write_file(t / "dir/a", "old a");
    ASSERT_EQ(0, chown((t / "dir/a").c_str(), 65534, 65534));
    r = run_program(install_program, {"-o", "root", "a", "b", "dir"}, options);
    EXPECT_EQ(1, r.status);
    const std::string refused =
        install_program + ": cannot change ownership of `dir/";
    EXPECT_EQ(refused + "a': Operation not permitted\n" + refused +
                  "b': Operation not permitted\n",
              r.err);
    // Neither copy took the place of what was there.
    EXPECT_EQ((std::vector<std::string>{"a"}), entries_of(t / "dir"));
    EXPECT_EQ("old a", read_file(t / "dir/a"));
}

// A bin directory holding a fake "strip" with BODY, to put first in PATH.
static std::string fake_strip(const TempDir &t, const std::string &body)
{
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", body);
    return "PATH=" + t.path + "/bin:/usr/bin:/bin";
}

TEST(InstallStrip, RunsStripOnEachCopyBeforeTheMode)
{
    TempDir t;
    write_file(t / "a", "A");
    write_file(t / "b", "B");
    mkdir((t / "dir").c_str(), 0755);
    RunOptions options;
    // Strip gets one plain temporary name in a directory of its own that
    // only we may enter; the mode at strip time shows that strip runs
    // before the mode is set. What it writes is what gets installed.
    options.env = {fake_strip(
        t, "echo \"$# $1 $(stat -c %a \"$1\") $(stat -c %a .)\" >> \"$LOG\"\n"
           "echo stripped >> \"$1\"\n")};
    options.env.push_back("LOG=" + t.path + "/log");
    RunResult r = run_install(t, {"-s", "a", "b", "dir"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // Each line: "1 .install." and ten letters or digits, " 600 700".
    std::string log = read_file(t / "log");
    const std::string head = "1 .install.", tail = " 600 700\n";
    const size_t line = head.size() + 10 + tail.size();
    ASSERT_EQ(2 * line, log.size()) << log;
    for (size_t at : {size_t{0}, line}) {
        EXPECT_EQ(head, log.substr(at, head.size())) << log;
        for (size_t i = at + head.size(); i < at + head.size() + 10; i++)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(log[i]))) << log;
        EXPECT_EQ(tail, log.substr(at + head.size() + 10, tail.size()));
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), entries_of(t / "dir"));
    EXPECT_EQ("Astripped\n", read_file(t / "dir/a"));
    EXPECT_EQ(0755, mode_of(t / "dir/a"));
    EXPECT_EQ(0755, mode_of(t / "dir/b"));
}

TEST(InstallStrip, FailureEndsTheRun)
{
    struct Case {
        const char *what;
        std::string strip_body; // empty: no strip anywhere in PATH
        std::string err;
    };
    const Case cases[] = {
        {"strip exits 1", "exit 1\n", "install: strip failed\n"},
        {"strip is killed", "kill -KILL $$\n", "install: strip failed\n"},
        {"no strip in PATH", "",
         "install: cannot run strip: No such file or directory\n"
         "install: strip failed\n"},
        // Only a regular file of ours is given the mode and put in place.
        {"strip leaves a link", "rm \"$1\"; ln -s \"$VICTIM\" \"$1\"\n",
         "install: strip failed\n"},
        {"strip removes the file", "rm \"$1\"\n", "install: strip failed\n"},
    };
    for (const Case &c : cases) {
        for (bool backup : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (backup ? ", -b" : ""));
            TempDir t;
            write_file(t / "a", "A");
            write_file(t / "b", "B");
            write_file(t / "victim", "V");
            chmod((t / "victim").c_str(), 0600);
            mkdir((t / "dir").c_str(), 0755);
            write_file(t / "dir/a", "old");
            mkdir((t / "empty").c_str(), 0755);
            RunOptions options;
            options.env = {c.strip_body.empty() ? "PATH=" + t.path + "/empty"
                                                : fake_strip(t, c.strip_body),
                           "VICTIM=" + t.path + "/victim"};
            std::vector<std::string> args = {"-s", "a", "b", "dir"};
            if (backup)
                args.insert(args.begin(), "-b");
            RunResult r = run_install(t, args, options);
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(c.err, r.err);
            // The old first file is back; the second was never made.
            EXPECT_EQ((std::vector<std::string>{"a"}), entries_of(t / "dir"));
            EXPECT_EQ("old", read_file(t / "dir/a"));
            EXPECT_EQ(0600, mode_of(t / "victim"));
        }
    }
}

TEST(InstallStrip, ReportLinesAreWrittenOnceWhenStripCannotRun)
{
    TempDir t;
    write_file(t / "a", "A");
    mkdir((t / "empty").c_str(), 0755);
    RunOptions options;
    options.env = {"PATH=" + t.path + "/empty"};
    options.out = StdoutTo::FILE;
    options.out_file = t / "out";
    RunResult r = run_install(t, {"-v", "-s", "a", "b"}, options);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("`a' -> `b'\n", read_file(t / "out"));
}

TEST(InstallStrip, WriteErrorIsReportedOnceWhenStripCannotRun)
{
    // The flush before the stripper starts fails; the child shares that
    // stream's state but must not report it.
    TempDir t;
    write_file(t / "a", "A");
    mkdir((t / "empty").c_str(), 0755);
    RunOptions options;
    options.env = {"PATH=" + t.path + "/empty"};
    options.out = StdoutTo::DEV_FULL;
    RunResult r = run_install(t, {"-v", "-s", "a", "b"}, options);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("install: cannot run strip: No such file or "
                             "directory\n"
                             "install: strip failed\n"
                             "install: write error"))
        << r.err;
    EXPECT_EQ(r.err.find("write error"), r.err.rfind("write error")) << r.err;
}

TEST(InstallStrip, WaitsForStripWhenChildEndsAreIgnored)
{
    // An ignored child-termination signal survives exec; left so, the
    // system would reap the stripper and wait would find no child.
    TempDir t;
    write_file(t / "a", "A");
    RunOptions options;
    options.env = {fake_strip(t, "printf stripped > \"$1\"\n")};
    options.cwd = t.path;
    RunResult r = run_program(
        "/usr/bin/env",
        {"--ignore-signal=CHLD", install_program, "-s", "a", "b"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("stripped", read_file(t / "b"));
    EXPECT_EQ(0755, mode_of(t / "b"));
}

TEST(InstallStrip, NoChildProcessEndsTheRun)
{
    SKIP_UNLESS_ROOT("to become nobody");
    // With room for one process only, install itself, the fork fails.
    TempDir t;
    chmod(t.path.c_str(), 0777);
    write_file(t / "a", "A");
    write_file(t / "b", "B");
    mkdir((t / "dir").c_str(), 0777);
    chmod((t / "dir").c_str(), 0777);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;
    RunResult r = run_program(
        "prlimit", {"--nproc=1", install_program, "-s", "a", "b", "dir"},
        options);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(install_program +
                  ": fork system call failed: Resource temporarily "
                  "unavailable\n",
              r.err);
    EXPECT_EQ(std::vector<std::string>{}, entries_of(t / "dir"));
}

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
