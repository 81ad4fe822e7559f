// Test-only helpers for running the built install program.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "testing/backup_methods.h"
#include "testing/testing.h"

inline const std::string install_program = std::string(BIN_DIR) + "/install";

inline const std::string try_help =
    "Try `install --help' for more information.\n";

// Writes an executable shell script to PATH.
inline void write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// A bin directory in T holding a fake "strip" with BODY; returns the PATH
// setting that puts it first.
inline std::string fake_strip(const TempDir &t, const std::string &body)
{
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", body);
    return "PATH=" + t.path + "/bin:/usr/bin:/bin";
}

// Makes a run under OPTIONS load the fault library with RULES.
inline void preload_faults(RunOptions *options, const std::string &rules)
{
    options->env.push_back("LD_PRELOAD=" FAULT_INJECT_LIBRARY);
    options->env.push_back("FAULT_INJECT=" + rules);
    // The library comes before the sanitizer's run-time, which only
    // minds that it is not first.
    const char *asan = getenv("ASAN_OPTIONS");
    options->env.push_back(std::string("ASAN_OPTIONS=") +
                           (asan != nullptr ? std::string(asan) + ":" : "") +
                           "verify_asan_link_order=0");
}

// Makes T a place that nobody may write in (T and its directory dir, mode
// 0777), holding the files a and b; returns the options that run a
// program there as nobody.
inline RunOptions nobody_scratch(const TempDir &t)
{
    chmod(t.path.c_str(), 0777);
    write_file(t / "a", "A");
    write_file(t / "b", "B");
    mkdir((t / "dir").c_str(), 0777);
    chmod((t / "dir").c_str(), 0777);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;
    return options;
}

// A scratch directory holding the files a and file and the empty
// directory dir.
struct Scratch {
    TempDir dir;
    Scratch()
    {
        write_file(dir / "a", "A");
        write_file(dir / "file", "F");
        mkdir((dir / "dir").c_str(), 0755);
    }
};
