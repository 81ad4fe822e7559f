// Command-line tests of -s: strip runs on each copy before its mode is
// set, and a stripper that fails or cannot run ends the run cleanly.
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
    RunOptions options = nobody_scratch(t);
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
