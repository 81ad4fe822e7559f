// Command-line tests of installs that fail or are interrupted: each leaves
// the old file or the whole new one.
#include "install/install.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Mounts a tmpfs of SIZE on DIR for one test and unmounts it after.
struct SmallFileSystem {
    std::string dir;
    bool mounted;
    int error;
    SmallFileSystem(const std::string &where, const char *size) : dir(where)
    {
        mkdir(dir.c_str(), 0755);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
        error = errno;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            umount2(dir.c_str(), 0);
    }
};

TEST(InstallFailures, FullDiskLeavesTheOldFile)
{
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    TempDir t;
    SmallFileSystem small(t / "small", "size=256k");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(small.error);
    write_file(t / "big", std::string(size_t{1024} * 1024, 'b'));
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-v"}, "`big' -> `small/dest'\n"},
        {{"--backup=simple"}, ""},
        // The old file keeps its name until the copy is complete: there
        // is no backup to put back.
        {{"--backup=simple", "-v"},
         "`big' -> `small/dest' (backup: `small/dest~')\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        write_file(t / "small/dest", "old");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"big", "small/dest"});
        RunResult r = run_install(t, args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("install: writing `small/dest': No space left on device\n",
                  r.err);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("old", read_file(t / "small/dest"));
        EXPECT_EQ(std::vector<std::string>{"dest"}, entries_of(t / "small"));
    }
}

TEST(InstallFailures, FileSizeLimitIsAWriteError)
{
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    write_file(t / "w/big", std::string(65536, 'b'));
    write_file(t / "w/dest", "old");
    int status = wait_program(start_program(
        {"prlimit", "--fsize=8192", install_program, "big", "dest"}, t / "w",
        t / "err"));
    // Not killed by the limit's signal: the failed write is reported.
    EXPECT_EQ(1, status);
    EXPECT_EQ(install_program + ": writing `dest': File too large\n",
              read_file(t / "err"));
    EXPECT_EQ("old", read_file(t / "w/dest"));
    EXPECT_EQ((std::vector<std::string>{"big", "dest"}), entries_of(t / "w"));
}

// The old destination is never removed first: a directory the user may
// not write is found out when the new file cannot be made in it.
TEST(InstallFailures, UnwritableDirectory)
{
    SKIP_UNLESS_ROOT("to become nobody");
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    const Case cases[] = {
        {{}, "cannot create regular file `ro/dest': Permission denied\n"},
        // The backup would be made only once the copy is complete.
        {{"--backup=simple"},
         "cannot create regular file `ro/dest': Permission denied\n"},
    };
    TempDir t;
    chmod(t.path.c_str(), 0755);
    write_file(t / "a", "A");
    chmod((t / "a").c_str(), 0644);
    mkdir((t / "ro").c_str(), 0755);
    write_file(t / "ro/dest", "old");
    chmod((t / "ro/dest").c_str(), 0666);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"a", "ro/dest"});
        RunResult r = run_program(install_program, args, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(install_program + ": " + c.err, r.err);
        EXPECT_EQ("old", read_file(t / "ro/dest"));
        EXPECT_EQ(std::vector<std::string>{"dest"}, entries_of(t / "ro"));
    }
}

// Opens the FIFO NAME for writing once a reader has it open; -1 when none
// comes within five seconds.
static int open_fifo_writer(const std::string &name)
{
    for (int i = 0; i < 500; i++) {
        int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        usleep(10000);
    }
    return -1;
}

TEST(InstallSignals, FatalSignalDuringTheCopyLeavesTheOldFile)
{
    struct Case {
        int sig;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {SIGTERM, {}},
        {SIGINT, {"--backup=simple"}},
        {SIGHUP, {}},
        {SIGQUIT, {"--backup=numbered"}},
        {SIGPIPE, {"--backup=simple"}},
        // The copy is made in a private directory for the stripper.
        {SIGTERM, {"-s", "--backup=simple"}},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.sig) + testing::PrintToString(c.options));
        TempDir t;
        make_fifo((t / "fifo"), 0600);
        mkdir((t / "out").c_str(), 0755);
        write_file(t / "out/dest", "old");
        std::vector<std::string> argv = {install_program};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"fifo", "out/dest"});
        pid_t pid = start_program(argv, t.path, t / "err");
        int fd = open_fifo_writer(t / "fifo");
        ASSERT_GE(fd, 0);
        // More than a pipe holds: once written, the copy is under way.
        std::string data(size_t{256} * 1024, 'f');
        EXPECT_EQ(static_cast<ssize_t>(data.size()),
                  write(fd, data.data(), data.size()));
        kill(pid, c.sig);
        int status = wait_program(pid);
        close(fd);
        EXPECT_EQ(128 + c.sig, status);
        EXPECT_EQ("", read_file(t / "err"));
        EXPECT_EQ("old", read_file(t / "out/dest"));
        EXPECT_EQ(std::vector<std::string>{"dest"}, entries_of(t / "out"));
    }
}

TEST(InstallSignals, FatalSignalDuringStripEndsTheStripperToo)
{
    TempDir t;
    write_file(t / "a", "A");
    mkdir((t / "out").c_str(), 0755);
    write_file(t / "out/dest", "old");
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", "touch \"$READY\"; exec sleep 60\n");
    std::string env_path = "PATH=" + t.path + "/bin:/usr/bin:/bin";
    std::string ready = "READY=" + t.path + "/ready";
    pid_t pid = start_program(
        {"env", env_path, ready, install_program, "-s", "-b", "a", "out/dest"},
        t.path, t / "err");
    ASSERT_TRUE(appears_soon(t / "ready"));
    kill(pid, SIGTERM);
    // Were the stripper not ended, the clean-up would wait for it a minute.
    int status = wait_program(pid);
    EXPECT_EQ(128 + SIGTERM, status);
    EXPECT_EQ("", read_file(t / "err"));
    EXPECT_EQ("old", read_file(t / "out/dest"));
    EXPECT_EQ(std::vector<std::string>{"dest"}, entries_of(t / "out"));
}

// A signal while strip runs, sent to install alone or to its whole group
// as a terminal sends it, leaves nothing of the run behind: the partial
// output of the stopped stripper goes with the private directory.
TEST(InstallSignals, SignalDuringStripLeavesNoPrivateDirectory)
{
    TempDir t;
    write_file(t / "a", "A");
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", "ulimit -c 0; umask 077\n"
                                  "echo partial > \"st$$\"\n"
                                  "touch \"$READY\"; exec sleep 60\n");
    std::string env_path = "PATH=" + t.path + "/bin:/usr/bin:/bin";
    std::string ready = t.path + "/ready";
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
        for (bool group : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) +
                         (group ? " to the group" : " to install"));
            std::string run = "run" + std::to_string(sig) + (group ? "g" : "");
            mkdir((t / run).c_str(), 0755);
            write_file(t / (run + "/dest"), "old");
            unlink(ready.c_str());
            // Its own session, so that the group holds install and the
            // stripper only.
            pid_t pid =
                start_program({"setsid", "env", env_path, "READY=" + ready,
                               install_program, "-s", "-b", "a", run + "/dest"},
                              t.path, t / "err");
            ASSERT_TRUE(appears_soon(ready));
            kill(group ? -pid : pid, sig);
            EXPECT_EQ(128 + sig, wait_program(pid));
            EXPECT_EQ("", read_file(t / "err"));
            EXPECT_EQ("old", read_file(t / (run + "/dest")));
            EXPECT_EQ(std::vector<std::string>{"dest"}, entries_of(t / run));
        }
    }
}
