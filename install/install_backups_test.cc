// Command-line tests of -b, --backup and -S: the methods, the report line,
// a backup that would be the source, and a destination that keeps a file
// under its name until the backup and the new file take their places.
#include "install/install.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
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

// A next number too long for a name would once be cut to the simple
// backup name, which every later run replaced: the run fails instead, and
// nothing changes, however often it is tried.
TEST(InstallBackups, NumberedNameThatCannotGrowFailsAndKeepsEverything)
{
    const std::string highest = "f.~" + std::string(251, '9') + "~";
    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"one destination", {"--backup=numbered", "f", "d/f"}},
        {"into a directory", {"--backup=numbered", "-t", "d", "f"}},
        {"existing method", {"--backup=existing", "f", "d/f"}},
        {"with -D", {"-D", "--backup=t", "f", "d/f"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        mkdir((t / "d").c_str(), 0755);
        write_file(t / "d/f", "old");
        write_file(t / ("d/" + highest), "older");
        for (int run = 0; run < 3; run++) {
            write_file(t / "f", "new " + std::to_string(run));
            RunResult r = run_install(t, c.args);
            EXPECT_EQ(1, r.status) << "run " << run;
            EXPECT_EQ("install: cannot backup `d/f': the next numbered backup "
                      "name is too long\n",
                      r.err);
            EXPECT_EQ("old", read_file(t / "d/f"));
            EXPECT_EQ("older", read_file(t / ("d/" + highest)));
            EXPECT_EQ((std::vector<std::string>{"f", highest}),
                      entries_of(t / "d"));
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

// Feeds the FIFO NAME slowly, CHUNKS times 64 KiB of BYTE a millisecond
// apart, so that a copy from it takes a while; false when no reader came
// or the reader went away.
static bool feed_slowly(const std::string &name, int chunks, char byte)
{
    // A reader that is killed must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
        fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            usleep(10000);
    }
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFL, 0);
    std::string data(65536, byte);
    bool ok = true;
    for (int i = 0; i < chunks && ok; i++) {
        ok = write(fd, data.data(), data.size()) ==
             static_cast<ssize_t>(data.size());
        usleep(1000);
    }
    close(fd);
    return ok;
}

// A reader looking at the destination all through a long copy with -b
// always finds a file there, and the old one ends as the backup.
TEST(InstallBackups, DestinationNeverGoesMissing)
{
    TempDir t;
    make_fifo(t / "fifo", 0600);
    write_file(t / "dest", "old");
    ino_t old_inode = status_of(t / "dest").st_ino;
    pid_t pid = start_program({install_program, "-b", "fifo", "dest"}, t.path,
                              t / "err");
    std::atomic<bool> done = false;
    long looks = 0, missing = 0;
    std::thread reader([&] {
        std::string dest = t / "dest";
        struct stat st;
        while (!done) {
            looks++;
            if (lstat(dest.c_str(), &st) != 0 && errno == ENOENT)
                missing++;
        }
    });
    EXPECT_TRUE(feed_slowly(t / "fifo", 200, 'n'));
    EXPECT_EQ(0, wait_program(pid));
    done = true;
    reader.join();
    EXPECT_GT(looks, 1000);
    EXPECT_EQ(0, missing) << "of " << looks << " looks";
    EXPECT_EQ(std::string(size_t{200} * 65536, 'n'), read_file(t / "dest"));
    EXPECT_EQ("old", read_file(t / "dest~"));
    EXPECT_EQ(old_inode, status_of(t / "dest~").st_ino);
    EXPECT_EQ("", read_file(t / "err"));
}

// SIGKILL, which nothing can undo, at any moment of a run with -b leaves
// the old file or the new one under the destination's name.
TEST(InstallBackups, KillAtAnyMomentLeavesTheDestination)
{
    TempDir t;
    std::string big(size_t{4} * 1024 * 1024, 'n');
    write_file(t / "src", big);
    // The kills are spread over what a whole run takes on this machine,
    // so that a faster copy does not let most runs finish first.
    long span_us = 0;
    for (int run = 0; run < 3; run++) {
        std::string dest = t / "timed.dest";
        write_file(dest, "old");
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t pid = start_program({install_program, "-b", "src", dest}, t.path);
        ASSERT_EQ(0, wait_program(pid));
        clock_gettime(CLOCK_MONOTONIC, &end);
        long took = (end.tv_sec - start.tv_sec) * 1000000 +
                    (end.tv_nsec - start.tv_nsec) / 1000;
        span_us = run == 0 ? took : std::min(span_us, took);
    }
    ASSERT_GT(span_us, 0);
    std::mt19937 random(12345);
    int killed = 0;
    for (int run = 0; run < 40; run++) {
        SCOPED_TRACE(run);
        std::string dest = t / (std::to_string(run) + ".dest");
        write_file(dest, "old");
        pid_t pid = start_program({install_program, "-b", "src", dest}, t.path);
        long pause_us = static_cast<long>(random() % span_us);
        struct timespec pause = {pause_us / 1000000, pause_us % 1000000 * 1000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        killed += wait_program(pid) == 128 + SIGKILL;
        std::string held = exists(dest) ? read_file(dest) : "(missing)";
        EXPECT_TRUE(held == "old" || held == big) << held.size() << " bytes";
    }
    // Most runs must have been caught at work for the test to mean much.
    EXPECT_GT(killed, 10);
    // What the killed runs left in the directory does not stand in the
    // way of the next one.
    RunResult next = run_install(t, {"-b", "src", "0.dest"});
    EXPECT_EQ(0, next.status) << next.err;
    EXPECT_EQ(big, read_file(t / "0.dest"));
}

// A run with -b that fails or is interrupted before the new file is in
// place leaves the destination and an earlier backup byte for byte.
TEST(InstallBackups, FailedOrInterruptedRunKeepsTheEarlierBackup)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        const char *backup;
        int sig; // sent during the copy; 0: the copy fails
    };
    const Case cases[] = {
        {"simple, the source unreadable", {"--backup=simple"}, "dest~", 0},
        {"simple, interrupted", {"--backup=simple"}, "dest~", SIGTERM},
        {"numbered, the source unreadable",
         {"--backup=numbered"},
         "dest.~1~",
         0},
        {"numbered, interrupted", {"--backup=numbered"}, "dest.~1~", SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "dest", "old");
        write_file(t / c.backup, "earlier backup");
        std::vector<std::string> argv = {install_program};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (c.sig == 0) {
            make_socket(t / "sock");
            argv.insert(argv.end(), {"sock", "dest"});
            EXPECT_EQ(1, wait_program(start_program(argv, t.path)));
        } else {
            make_fifo(t / "fifo", 0600);
            argv.insert(argv.end(), {"fifo", "dest"});
            pid_t pid = start_program(argv, t.path);
            std::thread feeder([&] { feed_slowly(t / "fifo", 100, 'n'); });
            usleep(20000);
            kill(pid, c.sig);
            EXPECT_EQ(128 + c.sig, wait_program(pid));
            feeder.join();
        }
        EXPECT_EQ("old", read_file(t / "dest"));
        EXPECT_EQ("earlier backup", read_file(t / c.backup));
    }
}
