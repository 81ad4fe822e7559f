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

#include "install/command_line_testing.h"
#include "support/testing.h"

static constexpr int race_runs = 200;

// Starts ARGV (found through PATH) in DIR with both outputs sent to
// ERR_FILE, or thrown away when that is empty; returns its process id.
static pid_t start(const std::vector<std::string> &argv, const std::string &dir,
                   const std::string &err_file = "")
{
    std::vector<char *> av;
    for (const std::string &word : argv)
        av.push_back(const_cast<char *>(word.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    const char *out = err_file.empty() ? "/dev/null" : err_file.c_str();
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(126);
    execvp(av[0], av.data());
    _exit(127);
}

// The exit status of the child PID, or 128 + the signal that ended it.
static int wait_for(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
// differently, as a fresh name is what a run makes. Returns what went
// wrong, or an empty string.
static std::string race_with_links(const std::vector<std::string> &args)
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

    pid_t racer = start({"setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", "--", LINK_RACER, shared, victim},
                        "/");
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
        succeeded += run_install(t, words, options).status == 0;
    }
    kill(racer, SIGTERM);
    if (wait_for(racer) != 128 + SIGTERM)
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
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to race as another user";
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

// Waits for the installer to create its file through the descriptor of
// the directory it has just made.
TEST(InstallDirRaces, LeadingDirectoryOfAFileSwappedForALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to race as another user";
    EXPECT_EQ("", race_with_links({"-D", "SRC", "NEW/file"}));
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
    ASSERT_EQ(0, wait_for(start(args_for(0), serial.path)));
    const std::vector<std::string> expected = tree_of(serial / "t");
    ASSERT_EQ(11u, expected.size());

    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        TempDir t;
        std::vector<pid_t> runs;
        for (size_t i = 0; i < 16; i++)
            runs.push_back(
                start(args_for(i), t.path, t / ("err" + std::to_string(i))));
        for (size_t i = 0; i < runs.size(); i++) {
            EXPECT_EQ(0, wait_for(runs[i])) << i;
            EXPECT_EQ("", read_file(t / ("err" + std::to_string(i))));
        }
        EXPECT_EQ(expected, tree_of(t / "t"));
    }
}
