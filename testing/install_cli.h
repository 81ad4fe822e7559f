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
