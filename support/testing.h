// Test-only helpers: running a built program and scratch directories.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Where the child's standard output goes.
enum class StdoutTo { PIPE, CLOSED, DEV_FULL, FILE };

struct RunOptions {
    std::string argv0;                 // empty: the program path
    std::string cwd;                   // empty: the caller's
    std::vector<std::string> env;      // NAME=VALUE added or replaced
    std::vector<std::string> unset;    // names removed from the environment
    std::string stdin_text;            // fed through a pipe
    bool stdin_closed = false;
    StdoutTo out = StdoutTo::PIPE;
    std::string out_file;              // with StdoutTo::FILE
    bool as_nobody = false;            // run through setpriv as uid/gid 65534
};

struct RunResult {
    int status;       // exit status, or 128 + signal number
    std::string out;  // standard output (with StdoutTo::PIPE)
    std::string err;  // standard error
};

// Runs PROGRAM with ARGS (not including argv[0]) and waits for it.
RunResult run_program(const std::string &program,
                      const std::vector<std::string> &args,
                      const RunOptions &options = {});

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
bool exists(const std::string &path);

// Writes DIR/LOCALE/LC_MESSAGES/<text domain>.mo translating each original
// (sorted, the empty header first) to its translation, in the binary form
// gettext reads; DIR is then a catalog directory for that locale.
void write_catalog(
    const std::string &dir, const std::string &locale,
    const std::vector<std::pair<std::string, std::string>> &entries);

// The names in PATH, sorted, without "." and ".."; empty when PATH cannot
// be read.
std::vector<std::string> entries_of(const std::string &path);
