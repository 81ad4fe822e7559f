// Test-only helpers for running the built install program.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/testing.h"

inline const std::string install_program = std::string(BIN_DIR) + "/install";

inline const std::string try_help =
    "Try `install --help' for more information.\n";

// Runs bin/install as "install" in DIR, unless OPTIONS name another place.
inline RunResult run_install(const TempDir &dir,
                             const std::vector<std::string> &args,
                             RunOptions options = {})
{
    if (options.argv0.empty())
        options.argv0 = "install";
    if (options.cwd.empty())
        options.cwd = dir.path;
    return run_program(install_program, args, options);
}

// The permission bits of PATH (not following a final link), or -1.
inline int mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Writes an executable shell script to PATH.
inline void write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// empty directory dir.
struct Scratch {
    TempDir dir;
    Scratch()
    {
        write_file(dir / "a", "A");
        write_file(dir / "file", "F");
        mkdir((dir / "dir").c_str(), 0755);
    }
};

inline const std::string valid_methods = "Valid arguments are:\n"
                                         "  - `none', `off'\n"
                                         "  - `simple', `never'\n"
                                         "  - `existing', `nil'\n"
                                         "  - `numbered', `t'\n";
