// Test-only helpers for running the built install program.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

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

// Whether PATH, which a fake stripper makes once it runs, appears within
// five seconds.
inline bool appears_soon(const std::string &path)
{
    for (int i = 0; i < 500 && !exists(path); i++)
        usleep(10000);
    return exists(path);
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

// Runs in T as an unprivileged user: nobody when the tests run as root,
// else the user they run as; T is opened to it.
inline RunOptions unprivileged_in(const TempDir &t)
{
    chmod(t.path.c_str(), 0777);
    RunOptions options;
    options.cwd = t.path;
    options.as_nobody = geteuid() == 0;
    return options;
}

inline uid_t unprivileged_uid()
{
    return geteuid() == 0 ? nobody_uid : geteuid();
}

inline gid_t unprivileged_gid()
{
    return geteuid() == 0 ? nobody_gid : getegid();
}

#define SKIP_WITHOUT(program, package, why)                                    \
    do {                                                                       \
        if ((program).empty())                                                 \
            GTEST_SKIP() << (package) << " is needed " << (why);               \
    } while (0)

// One entry of a verbose archive listing, the name as the lister shows it.
struct Listed {
    std::string mode, owner, group, size, name;
};

// The verbose listing of ARCHIVE by BSDTAR, with names or with numbers.
inline std::vector<Listed> list_archive(const std::string &bsdtar,
                                        const std::string &archive,
                                        bool numeric)
{
    std::vector<std::string> args = {"-tvf", archive};
    if (numeric)
        args.insert(args.begin(), "--numeric-owner");
    RunResult r = run_program(bsdtar, args);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<Listed> entries;
    for (const std::string &line : lines_of(r.out)) {
        std::stringstream words(line);
        Listed e;
        std::string links, month, day, when;
        words >> e.mode >> links >> e.owner >> e.group >> e.size >> month >>
            day >> when;
        std::getline(words >> std::ws, e.name);
        entries.push_back(e);
    }
    return entries;
}
