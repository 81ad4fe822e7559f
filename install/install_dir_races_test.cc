// Command-line tests of install making directory paths while others race
// it: a hostile user swapping what it makes for links, and parallel runs
// making overlapping trees.
#include "install/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

static constexpr int race_runs = 200;

// Mode, owner, group, size, modification and change times of NAME (not
// following a link), or "missing".
static std::string status_line(const std::string &name)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return "missing";
    char line[160];
    snprintf(line, sizeof line, "%o %u:%u %lld m%lld.%09ld c%lld.%09ld",
             st.st_mode, st.st_uid, st.st_gid,
             static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return line;
}

// Every entry below ROOT, links not followed, with its type, mode, owner
// and group, in name order.
static std::vector<std::string> tree_of(const std::string &root)
{
    std::vector<std::string> lines;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        char line[64];
        snprintf(line, sizeof line, " %o %u:%u", st.st_mode, st.st_uid,
                 st.st_gid);
        lines.push_back(entry.path().lexically_relative(root).string() + line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Runs install RACE_RUNS times in a shared directory (0777, not sticky)
// while nobody keeps replacing its every entry with a link to a private
// directory of root's. ARGS name the new path "NEW", which each run spells
// differently, as a fresh name is what a run makes. FAULTS, when given,
// are rules for the fault library, to hold calls back and widen the race.
// Returns what went wrong, or an empty string.
static std::string race_with_links(const std::vector<std::string> &args,
                                   const std::string &faults = "")
{
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string shared = t / "shared";
    const std::string victim = t / "victim";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    mkdir(victim.c_str(), 0700);
    write_file(victim + "/keep", "K");
    write_file(t / "src", "SRC");
    const std::string before =
        status_line(victim) + " / " + status_line(victim + "/keep");

    std::vector<std::string> racer_argv = nobody_prefix();
    racer_argv.insert(racer_argv.end(), {LINK_RACER, shared, victim});
    pid_t racer = start_program(racer_argv, "/");
    int succeeded = 0;
    for (int run = 0; run < race_runs; run++) {
        std::vector<std::string> words;
        for (std::string word : args) {
            if (word.compare(0, 3, "NEW") == 0)
                word.replace(0, 3, "new" + std::to_string(run));
            else if (word == "SRC")
                word = t / "src";
            words.push_back(word);
        }
        RunOptions options;
        options.cwd = shared;
        if (!faults.empty())
            preload_faults(&options, faults);
        succeeded += run_install(t, words, options).status == 0;
    }
    kill(racer, SIGTERM);
    if (wait_program(racer) != 128 + SIGTERM)
        return "the racer did not run";

    std::string after =
        status_line(victim) + " / " + status_line(victim + "/keep");
    if (after != before)
        return "victim changed: " + before + " became " + after;
    if (entries_of(victim) != std::vector<std::string>{"keep"})
        return "something was made in the victim";
    int swapped = 0;
    for (const std::string &name : entries_of(shared))
        swapped += name.compare(0, 7, ".racer-") == 0;
    if (swapped == 0)
        return "the racer never swapped a directory";
    fprintf(stderr, "%d of %d runs succeeded; %d directories swapped\n",
            succeeded, race_runs, swapped);
    return "";
}

TEST(InstallDirRaces, DirectoriesSwappedForLinks)
{
    SKIP_UNLESS_ROOT("to race as another user");
    const std::vector<std::string> forms[] = {
        {"-d", "-o", "65534", "NEW/a/b"},
        // Leading directories made private, then given their mode at the
        // end.
        {"-d", "-m", "2750", "-g", "65534", "NEW/a/b"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form[form.size() - 2]);
        EXPECT_EQ("", race_with_links(form));
    }
}

// The installer creates its file through the descriptor of the directory
// it has just made. Every open by name is held back, so that a directory
// reached by name again would be a link by then.
TEST(InstallDirRaces, LeadingDirectoryOfAFileSwappedForALink)
{
    SKIP_UNLESS_ROOT("to race as another user");
    EXPECT_EQ("", race_with_links({"-D", "SRC", "NEW/file"}, "open:1+:pause"));
}

// Sixteen runs at once, each naming the same trees in another order, all
// succeed and leave what one run alone leaves.
TEST(InstallDirRaces, ParallelRunsOfOverlappingTrees)
{
    const std::vector<std::string> operands = {
        "t/a/b/c", "t/a/b/d", "t/a/e", "t/f/g/h/i", "t/a/b/c/j", "t/f/k",
    };
    auto args_for = [&](size_t rotation) {
        std::vector<std::string> args = {install_program, "-d", "-m", "2750"};
        if (geteuid() == 0)
            args.insert(args.end(), {"-o", "65534", "-g", "65534"});
        for (size_t i = 0; i < operands.size(); i++)
            args.push_back(operands[(i + rotation) % operands.size()]);
        return args;
    };
    TempDir serial;
    ASSERT_EQ(0, wait_program(start_program(args_for(0), serial.path)));
    const std::vector<std::string> expected = tree_of(serial / "t");
    ASSERT_EQ(11u, expected.size());

    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        TempDir t;
        std::vector<pid_t> runs;
        for (size_t i = 0; i < 16; i++)
            runs.push_back(start_program(args_for(i), t.path,
                                         t / ("err" + std::to_string(i))));
        for (size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(0, wait_program(runs[i])) << i;
            EXPECT_EQ("", read_file(t / ("err" + std::to_string(i))));
        }
        EXPECT_EQ(expected, tree_of(t / "t"));
    }
}
