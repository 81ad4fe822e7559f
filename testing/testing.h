// Helpers every test binary shares: running programs, capturing the test
// process's own diagnostics, acting as nobody, scratch directories and
// file facts.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// The unprivileged user and group the tests act as.
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

// Skips the current test, naming the reason, unless it runs as root:
// SKIP_UNLESS_ROOT("to give a file away").
#define SKIP_UNLESS_ROOT(why)                                                  \
    do {                                                                       \
        if (geteuid() != 0)                                                    \
            GTEST_SKIP() << "needs root " << (why);                            \
    } while (0)

// Where the child's standard output goes.
enum class StdoutTo { PIPE, CLOSED, DEV_FULL, FILE };

struct RunOptions {
    std::string argv0;              // empty: the program path
    std::string cwd;                // empty: the caller's
    std::vector<std::string> env;   // NAME=VALUE added or replaced
    std::vector<std::string> unset; // names removed from the environment
    std::string stdin_text;         // fed through a pipe
    bool stdin_closed = false;
    StdoutTo out = StdoutTo::PIPE;
    std::string out_file; // with StdoutTo::FILE
    bool stderr_closed = false;
    bool as_nobody = false;   // through setpriv; the test needs root
    std::vector<int> inherit; // descriptors above 2 the child keeps
    // The child's descriptor limit, soft and hard as the shell's
    // "ulimit -n" sets it; 0 leaves the caller's.
    rlim_t max_open_files = 0;
};

struct RunResult {
    int status;      // exit status, or 128 + signal number
    std::string out; // standard output (with StdoutTo::PIPE)
    std::string err; // standard error
};

// Runs PROGRAM with ARGS (not including argv[0]) and waits for it. The
// child inherits no descriptor above 2 but those OPTIONS name.
RunResult run_program(const std::string &program,
                      const std::vector<std::string> &args,
                      const RunOptions &options = {});

// Runs the built program NAME (bin/NAME) under the invocation name NAME
// unless OPTIONS name another.
RunResult run_built(const std::string &name,
                    const std::vector<std::string> &args,
                    RunOptions options = {});

// Starts ARGV[0], found through PATH, in CWD and returns at once with its
// pid. Standard input and output are /dev/null, standard error goes to
// ERR_FILE (/dev/null when empty); the fatal signals are at their
// defaults, whatever the test runner left them at, and no descriptor
// above 2 is inherited. ENV's NAME=VALUE words are added to its
// environment.
pid_t start_program(const std::vector<std::string> &argv,
                    const std::string &cwd, const std::string &err_file = "",
                    const std::vector<std::string> &env = {});

// Waits for the child PID: its exit status, or 128 + the signal that ended
// it, or -1 when it cannot be waited for.
int wait_program(pid_t pid);

// The argument words that put setpriv before a command so that it runs as
// nobody with no supplementary groups; only root may use them.
std::vector<std::string> nobody_prefix();

// In a child process of a test (death test, fork): becomes nobody when
// running as root, else stays the unprivileged user it already is. Ends
// the process with status 2 when the switch fails.
void become_nobody();

// What a call in this process printed.
struct Captured {
    bool ok;         // what the body returned
    std::string out; // standard output
    std::string err; // standard error, diagnostics prefixed "prog: "
};

// Runs BODY with standard output and error sent to scratch files and the
// program named "prog" in diagnostics and in the "Try" line meanwhile.
Captured capture_output(const std::function<bool()> &body);

// Names the process NAME in diagnostics and in the "Try" line, whatever
// the test binary is called; for death tests, whose child never returns.
void name_program(const char *name);

// TEXT as a regular expression that matches it, to embed in a pattern.
std::string literal(const std::string &text);

// A death-test pattern that matches TEXT and nothing else.
std::string exactly(const std::string &text);

// A fresh directory from mkdtemp, removed with everything under it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const
    {
        return path + "/" + name;
    }
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// Whether PATH names anything, a dangling link included.
bool exists(const std::string &path);

// The status of PATH itself (a link is not followed); fails the test and
// returns a zeroed record when there is none.
struct stat status_of(const std::string &path);

// The permission bits of PATH itself (a link is not followed), or -1.
int mode_of(const std::string &path);

// Makes a Unix socket at PATH (it passes the status checks, but nobody
// can open it) and a FIFO with MODE; both fail the test when they cannot.
void make_socket(const std::string &path);
void make_fifo(const std::string &path, mode_t mode);

// Writes DIR/LOCALE/LC_MESSAGES/<text domain>.mo translating each original
// (sorted, the empty header first) to its translation, in the binary form
// gettext reads; DIR is then a catalog directory for that locale.
void write_catalog(
    const std::string &dir, const std::string &locale,
    const std::vector<std::pair<std::string, std::string>> &entries);

// The names in PATH, sorted, without "." and ".."; empty when PATH cannot
// be read.
std::vector<std::string> entries_of(const std::string &path);

// The lines of TEXT, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// The program NAME found through PATH, or empty: for tests that run
// another program on what ours made, and skip without it.
std::string find_in_path(const std::string &name);

// The command-line programs, run in the way their own tests need.

// Runs bin/test with WORDS as "test".
RunResult run_test(const std::vector<std::string> &words,
                   RunOptions options = {});

// Runs bin/install as "install" in DIR, unless OPTIONS name another place.
RunResult run_install(const TempDir &dir, const std::vector<std::string> &args,
                      RunOptions options = {});

// The raw form (as the "system.posix_acl_default" attribute holds it) of
// an access list that grants nobody everything: the owner rwx, nobody rwx,
// the group r-x, the mask rwx, others r-x.
std::string access_list_granting_nobody();
