// Command-line tests of install with failing system calls: every call of
// the data path and of the attribute steps is made to fail in turn, to be
// interrupted or to come back short, and each run must leave the old file
// or the whole new one, one message, no temporary file and no descriptor.
#include "install/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// A run in DIR/w under the fault library with RULES, which reports the
// descriptors left open to DIR/fds.
static RunOptions faulted_options(const TempDir &dir, const std::string &rules)
{
    RunOptions options;
    options.cwd = dir / "w";
    preload_faults(&options, rules);
    options.env.push_back("FAULT_FD_REPORT=" + dir / "fds");
    unlink((dir / "fds").c_str());
    return options;
}

// Runs bin/install in DIR/w under the fault library with RULES; the
// descriptors it leaves open go to DIR/fds, the calls it makes to TRACE
// when given.
static RunResult run_faulted(const TempDir &dir,
                             const std::vector<std::string> &args,
                             const std::string &rules,
                             const std::string &trace = "")
{
    RunOptions options = faulted_options(dir, rules);
    options.env.push_back("PATH=" + dir / "bin" + ":/usr/bin:/bin");
    if (!trace.empty())
        options.env.push_back("FAULT_TRACE=" + trace);
    RunResult r = run_install(dir, args, options);
    EXPECT_TRUE(exists(dir / "fds")) << "the fault library did not report";
    if (exists(dir / "fds")) {
        EXPECT_EQ("", read_file(dir / "fds")) << "descriptors left open";
    }
    return r;
}

// How often the run of ARGS calls each function, read from its trace.
static std::map<std::string, int> calls_made(const TempDir &dir,
                                             const std::vector<std::string> &a,
                                             const std::string &rules)
{
    std::string trace = dir / "trace";
    unlink(trace.c_str());
    RunResult r = run_faulted(dir, a, rules, trace);
    EXPECT_EQ(0, r.status) << r.err;
    std::map<std::string, int> counts;
    std::string text = read_file(trace);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1)
        counts[text.substr(at, end - at)]++;
    return counts;
}

// The calls the run of ARGS makes, in order, read from its trace.
static std::vector<std::string>
calls_in_order(const TempDir &dir, const std::vector<std::string> &a)
{
    std::string trace = dir / "trace";
    unlink(trace.c_str());
    RunResult r = run_faulted(dir, a, "", trace);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> calls;
    std::string text = read_file(trace);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1)
        calls.push_back(text.substr(at, end - at));
    return calls;
}

static std::string error_name(int errnum)
{
    switch (errnum) {
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case EDQUOT:
        return "EDQUOT";
    case EINTR:
        return "EINTR";
    default:
        return "short";
    }
}

constexpr int SHORT = 0;

// The functions made to fail, and how. Interruptions and short counts are
// tried only where the system can give them.
struct Injected {
    const char *function;
    std::vector<int> actions;
};
static const Injected injected[] = {
    {"read", {EIO, EINTR, SHORT}},
    {"pread", {EIO, EINTR, SHORT}},
    {"write", {EIO, ENOSPC, EINTR, SHORT}},
    {"copy_file_range", {EIO, ENOSPC, EINTR, SHORT}},
    {"fstat", {EIO}},
    {"fstatat", {EIO}},
    {"fchown", {EIO, EDQUOT}},
    {"fchmod", {EIO}},
    {"futimens", {EIO}},
    {"renameat", {EIO, ENOSPC}},
    {"renameat2", {EIO, ENOSPC}},
    {"linkat", {EIO, EDQUOT}},
    {"close", {EIO, EINTR}},
    {"mkdirat", {EIO, ENOSPC}},
    {"open", {EIO, EINTR}},
    {"openat", {EIO, EINTR}},
    {"fchdir", {EIO}},
    {"opendir", {EIO}},
    {"fdopendir", {EIO}},
    {"fsync", {EIO, ENOSPC}},
    {"syncfs", {EIO}},
    {"sync_file_range", {EIO}},
};

// One way of installing src over an old file, or to a new name.
struct Scenario {
    const char *what;
    std::vector<std::string> args;
    std::string dest;      // below w, as named in ARGS
    bool old;              // an old file stands there before
    std::string rules;     // always in force, so that a path is taken
    std::string installed; // what the new file holds; empty: src
    std::string backup;    // the old file's backup name after success
};

static const std::string source_data = [] {
    std::string s;
    for (int i = 0; s.size() < size_t{200} * 1024; i++)
        s += "line " + std::to_string(i) + "\n";
    return s;
}();

// Whether the one line of ERR tells ERRNUM's text and names the source,
// the destination or one of the directories leading to it.
static bool names(const std::string &err, const std::string &dest, int errnum)
{
    if (err.find(strerror(errnum)) == std::string::npos)
        return false;
    if (err.find("`src'") != std::string::npos)
        return true;
    for (size_t end = dest.find('/');; end = dest.find('/', end + 1)) {
        std::string quoted = "`";
        quoted.append(dest, 0, end);
        quoted += '\'';
        if (err.find(quoted) != std::string::npos)
            return true;
        if (end == std::string::npos)
            return false;
    }
}

// Checks what the run R under fault ACTION left: the new file whole and
// no message when it succeeded, else the old file (or none) and one
// message naming one of the operands; only the destination, and its
// backup after a success, stay beside it.
static void check_outcome(const TempDir &t, const Scenario &s, int action,
                          const RunResult &r)
{
    std::string dest = t / ("w/" + s.dest);
    std::string dir = dest.substr(0, dest.rfind('/'));
    std::string dest_name = dest.substr(dest.rfind('/') + 1);
    std::string installed = s.installed.empty() ? source_data : s.installed;
    bool retried = action == EINTR || action == SHORT;
    if (retried || r.status == 0) {
        EXPECT_EQ(0, r.status);
        // Only the times may be missing, and that is told.
        if (retried || r.err.find("preserving times") == std::string::npos)
            EXPECT_EQ("", r.err);
        else
            EXPECT_EQ("install: preserving times for `" + s.dest +
                          "': " + strerror(action) + "\n",
                      r.err);
        EXPECT_TRUE(exists(dest) && read_file(dest) == installed)
            << "new file incomplete";
        std::vector<std::string> left = {dest_name};
        if (!s.backup.empty()) {
            left.push_back(s.backup);
            EXPECT_TRUE(exists(dir + "/" + s.backup) &&
                        read_file(dir + "/" + s.backup) == "old\n");
        }
        EXPECT_EQ(left, entries_of(dir));
        return;
    }
    EXPECT_EQ(1, r.status);
    size_t lines = 0;
    for (char c : r.err)
        lines += c == '\n';
    // A stripper that cannot be run is reported by the child, then by the
    // parent; the stripped copy that cannot be taken is a failed strip.
    bool strip_run = r.err.find("cannot run strip") != std::string::npos;
    EXPECT_EQ(strip_run ? 2u : 1u, lines) << r.err;
    EXPECT_EQ(0u, r.err.find("install: ")) << r.err;
    EXPECT_TRUE(strip_run || names(r.err, s.dest, action) ||
                r.err == std::string("install: strip failed: ") +
                             strerror(action) + "\n")
        << r.err;
    if (s.old) {
        EXPECT_TRUE(exists(dest));
        if (exists(dest)) {
            EXPECT_TRUE(read_file(dest) == "old\n" ||
                        read_file(dest) == installed)
                << "partial file under the final name";
        }
        EXPECT_EQ(std::vector<std::string>{dest_name}, entries_of(dir));
    } else if (exists(dest)) {
        EXPECT_TRUE(read_file(dest) == installed)
            << "partial file under the final name";
        EXPECT_EQ(std::vector<std::string>{dest_name}, entries_of(dir));
    } else {
        EXPECT_EQ(std::vector<std::string>{}, entries_of(dir));
    }
}

// Prepares w/ for scenario S: the source, the old file if any, and a
// stripper in bin/.
static void lay_out(const TempDir &t, const Scenario &s)
{
    std::string command = "rm -rf '" + t.path + "/w'";
    ASSERT_EQ(0, system(command.c_str()));
    mkdir((t / "w").c_str(), 0755);
    mkdir((t / "w/out").c_str(), 0755);
    write_file(t / "w/src", source_data);
    if (s.old)
        write_file(t / ("w/" + s.dest), "old\n");
}

TEST(InstallFaults, EveryCallFailsCleanly)
{
    TempDir t;
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", "echo STRIPPED >> \"$1\"\n");
    // The process's own ids, which any user may give.
    std::string self = std::to_string(geteuid());
    std::string own_group = std::to_string(getegid());
    const Scenario scenarios[] = {
        {"over an old file", {"src", "out/dest"}, "out/dest", true, "", "", ""},
        {"to a new name", {"src", "out/dest"}, "out/dest", false, "", "", ""},
        {"into a directory",
         {"-m", "644", "src", "out"},
         "out/src",
         false,
         "",
         "",
         ""},
        {"by reading and writing",
         {"-m", "600", "src", "out/dest"},
         "out/dest",
         true,
         "copy_file_range:1+:EXDEV",
         "",
         ""},
        {"with a backup, owner and times",
         {"-b", "-p", "-o", self, "-g", own_group, "src", "out/dest"},
         "out/dest",
         true,
         "",
         "",
         "dest~"},
        {"with a numbered backup",
         {"--backup=numbered", "src", "out/dest"},
         "out/dest",
         true,
         "",
         "",
         "dest.~1~"},
        {"with leading directories",
         {"-D", "src", "out/a/b/dest"},
         "out/a/b/dest",
         false,
         "",
         "",
         ""},
        {"flushing everything",
         {"--sync=all", "-D", "src", "out/a/b/dest"},
         "out/a/b/dest",
         false,
         "",
         "",
         ""},
        {"stripped",
         {"-s", "-b", "src", "out/dest"},
         "out/dest",
         true,
         "",
         source_data + "STRIPPED\n",
         "dest~"},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.what);
        lay_out(t, s);
        std::map<std::string, int> counts = calls_made(t, s.args, s.rules);
        // The calls reach the library, sanitizer or not.
        EXPECT_GT(counts["fstat"], 0);
        int failed = 0;
        for (const Injected &f : injected) {
            for (int n = 1; n <= counts[f.function]; n++) {
                for (int action : f.actions) {
                    std::string rule = std::string(f.function) + ":" +
                                       std::to_string(n) + ":" +
                                       error_name(action);
                    SCOPED_TRACE(rule);
                    lay_out(t, s);
                    std::string rules =
                        s.rules.empty() ? rule : s.rules + "," + rule;
                    RunResult r = run_faulted(t, s.args, rules);
                    failed += r.status != 0;
                    check_outcome(t, s, action, r);
                }
            }
        }
        EXPECT_GT(failed, 0);
    }
}

// Where the copy is flushed: after its last write and attribute, before
// the call that names it; only when it replaces a file, unless asked.
TEST(InstallFlush, ComesAfterTheLastChangeAndBeforeTheName)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool old;    // w/dest holds a file before
        bool flush;  // the copy is flushed
        bool syncfs; // the file system is flushed at the end
    };
    const Case cases[] = {
        {"over an old file", {"-m", "644", "src", "dest"}, true, true, false},
        {"over an old file with a backup",
         {"-b", "-p", "src", "dest"},
         true,
         true,
         false},
        {"to a new name", {"src", "dest"}, false, false, false},
        {"flushing nothing",
         {"--sync=none", "src", "dest"},
         true,
         false,
         false},
        {"flushing everything",
         {"--sync=all", "src", "dest"},
         false,
         true,
         true},
        {"left alone", {"-C", "-m", "600", "src", "dest"}, true, false, false},
    };
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    write_file(t / "w/src", source_data);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((t / "w/dest").c_str());
        unlink((t / "w/dest~").c_str());
        if (c.old)
            write_file(t / "w/dest", "old\n");
        // What -C finds already right: the file install -m 600 would make.
        if (c.args[0] == "-C") {
            RunOptions in_w;
            in_w.cwd = t / "w";
            ASSERT_EQ(
                0, run_install(t, {"-m", "600", "src", "dest"}, in_w).status);
        }
        std::vector<std::string> calls = calls_in_order(t, c.args);
        long last_change = -1, fsync_at = -1, syncfs_at = -1, named_at = -1;
        int flushes = 0;
        for (size_t i = 0; i < calls.size(); i++) {
            const std::string &call = calls[i];
            if (call == "write" || call == "copy_file_range" ||
                call == "fchmod" || call == "fchown" || call == "futimens")
                last_change = static_cast<long>(i);
            if (call == "fsync") {
                fsync_at = static_cast<long>(i);
                flushes++;
            }
            if (call == "syncfs")
                syncfs_at = static_cast<long>(i);
            if (call == "renameat" || call == "linkat")
                named_at = static_cast<long>(i);
        }
        EXPECT_EQ(c.flush ? 1 : 0, flushes);
        EXPECT_EQ(c.syncfs, syncfs_at >= 0);
        if (c.flush) {
            EXPECT_GT(fsync_at, last_change);
            EXPECT_LT(fsync_at, named_at);
        }
        if (c.syncfs) {
            EXPECT_GT(syncfs_at, named_at);
        }
        EXPECT_EQ(source_data, read_file(t / "w/dest"));
    }
}

// A copy that cannot be flushed does not replace the old file.
TEST(InstallFlush, FailureKeepsTheOldFile)
{
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    write_file(t / "w/src", source_data);
    write_file(t / "w/dest", "old\n");
    RunResult r = run_faulted(t, {"src", "dest"}, "fsync:1:EIO");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: writing `dest': " + std::string(strerror(EIO)) + "\n",
              r.err);
    EXPECT_EQ("old\n", read_file(t / "w/dest"));
    EXPECT_EQ((std::vector<std::string>{"dest", "src"}), entries_of(t / "w"));
}

// Replacements in one run share one flush of the file system, made after
// the last of them is written and before the first takes its name.
TEST(InstallFlush, ReplacementsShareOneFlush)
{
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    mkdir((t / "w/d").c_str(), 0755);
    for (const char *name : {"a", "b", "c"}) {
        write_file(t / ("w/" + std::string(name)), source_data + name);
        write_file(t / ("w/d/" + std::string(name)), "old\n");
    }
    std::vector<std::string> calls = calls_in_order(t, {"a", "b", "c", "d"});
    std::vector<long> syncs, renames;
    long last_write = -1;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i] == "write" || calls[i] == "copy_file_range" ||
            calls[i] == "fchmod")
            last_write = static_cast<long>(i);
        if (calls[i] == "syncfs" || calls[i] == "fsync")
            syncs.push_back(static_cast<long>(i));
        if (calls[i] == "renameat")
            renames.push_back(static_cast<long>(i));
    }
    ASSERT_EQ(1u, syncs.size());
    EXPECT_EQ("syncfs", calls[syncs[0]]);
    ASSERT_EQ(3u, renames.size());
    EXPECT_GT(syncs[0], last_write);
    EXPECT_LT(syncs[0], renames[0]);
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(source_data + name,
                  read_file(t / ("w/d/" + std::string(name))));
}

// What the copies that wait for the shared flush change in what a run
// does, tells and leaves: nothing.
TEST(InstallFlush, WaitingCopiesKeepTheRunsOrder)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string rules;
        int status;
        std::string err;
        std::map<std::string, std::string> left; // below w/d
    };
    const std::string eio = strerror(EIO);
    const Case cases[] = {
        {"a failed naming is told before the next file's message",
         {"a", "missing", "b", "d"},
         "renameat:1:EIO",
         1,
         "install: cannot create regular file `d/a': " + eio +
             "\ninstall: cannot stat `missing': " + strerror(ENOENT) + "\n",
         {{"a", "old\n"}, {"b", "B"}}},
        {"the shared flush fails: each file is flushed alone",
         {"a", "b", "d"},
         "syncfs:1:EIO,fsync:2:EIO",
         1,
         "install: writing `d/b': " + eio + "\n",
         {{"a", "A"}, {"b", "old\n"}}},
        {"the last of two copies to one name wins",
         {"a", "x/a", "d"},
         "",
         1,
         "install: will not overwrite just-created `d/a' with `x/a'\n",
         {{"a", "A"}, {"b", "old\n"}}},
        {"a source that leads to a replaced file is read once replaced",
         {"a", "to-d-a", "d"},
         "",
         0,
         "",
         {{"a", "A"}, {"b", "old\n"}, {"to-d-a", "A"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        mkdir((t / "w").c_str(), 0755);
        mkdir((t / "w/d").c_str(), 0755);
        mkdir((t / "w/x").c_str(), 0755);
        write_file(t / "w/a", "A");
        write_file(t / "w/b", "B");
        write_file(t / "w/x/a", "XA");
        write_file(t / "w/d/a", "old\n");
        write_file(t / "w/d/b", "old\n");
        ASSERT_EQ(0, symlink("d/a", (t / "w/to-d-a").c_str()));
        RunResult r = run_faulted(t, c.args, c.rules);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        std::map<std::string, std::string> left;
        for (const std::string &name : entries_of(t / "w/d"))
            left[name] = read_file(t / ("w/d/" + name));
        EXPECT_EQ(c.left, left);
    }
}

// Where the file system cannot exchange two names, -b moves the old file
// aside just before the new one takes its name.
TEST(InstallFaults, BackupWithoutExchangingNames)
{
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    write_file(t / "w/src", source_data);
    for (const char *method : {"simple", "numbered"}) {
        SCOPED_TRACE(method);
        std::string backup =
            std::string(method) == "simple" ? "dest~" : "dest.~1~";
        write_file(t / "w/dest", "old\n");
        unlink((t / "w/dest~").c_str());
        unlink((t / "w/dest.~1~").c_str());
        RunResult r =
            run_faulted(t, {std::string("--backup=") + method, "src", "dest"},
                        "renameat2:1:EOPNOTSUPP");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(source_data, read_file(t / "w/dest"));
        EXPECT_EQ("old\n", read_file(t / ("w/" + backup)));
        EXPECT_EQ((std::vector<std::string>{"dest", backup, "src"}),
                  entries_of(t / "w"));
    }
}

// Runs PROGRAM with ARGS in DIR/w with standard input, output and error
// closed and the fault library reporting to DIR/fds, with RULES in force;
// returns the status.
static int status_with_stdio_closed(const TempDir &dir,
                                    const std::string &program,
                                    const std::vector<std::string> &args,
                                    const std::string &rules)
{
    RunOptions options = faulted_options(dir, rules);
    options.stdin_closed = true;
    options.out = StdoutTo::CLOSED;
    options.stderr_closed = true;
    return run_program(program, args, options).status;
}

// Nothing the programs open may take descriptor 0, 1 or 2, where a message
// or a report line would end up in a file.
TEST(StandardDescriptorsClosed, BothProgramsWork)
{
    TempDir t;
    mkdir((t / "w").c_str(), 0755);
    write_file(t / "w/src", "SRC\n");
    write_file(t / "w/old", "old\n");
    mkdir((t / "w/d").c_str(), 0755);
    const std::string test_program = std::string(BIN_DIR) + "/test";
    struct Case {
        const char *what;
        const std::string &program;
        std::vector<std::string> args;
        int status;
        std::string made; // a file the run must leave holding "SRC\n"
        std::string rules = "";
    };
    const Case cases[] = {
        {"test, true", test_program, {"-f", "src"}, 0, ""},
        {"test, false", test_program, {"-d", "src"}, 1, ""},
        {"test, syntax error", test_program, {"1", "-eq", "x"}, 2, ""},
        {"install a file", install_program, {"src", "new"}, 0, "new"},
        {"install over a file", install_program, {"src", "old"}, 0, "old"},
        // The report line has nowhere to go: a write error.
        {"install -v", install_program, {"-v", "src", "v"}, 1, "v"},
        {"install -b -D",
         install_program,
         {"-b", "-D", "src", "a/b/c"},
         0,
         "a/b/c"},
        {"install -d", install_program, {"-d", "x/y/z"}, 0, ""},
        {"install, missing source", install_program, {"nonesuch", "n"}, 1, ""},
        // The warning is written while the directory, the source and the
        // new file are open.
        {"install -p, times not kept",
         install_program,
         {"-p", "src", "d/p"},
         0,
         "d/p",
         "futimens:1:EIO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status,
                  status_with_stdio_closed(t, c.program, c.args, c.rules));
        ASSERT_TRUE(exists(t / "fds"));
        EXPECT_EQ("", read_file(t / "fds")) << "descriptors left open";
        if (!c.made.empty()) {
            EXPECT_EQ("SRC\n", read_file(t / ("w/" + c.made)));
        }
    }
    EXPECT_TRUE(exists(t / "w/x/y/z"));
    EXPECT_FALSE(exists(t / "w/n"));
}
