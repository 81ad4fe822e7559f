// Command-line tests of installs racing each other on the same names: every
// run succeeds and the result is what one run after another would leave.
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Every name below DIR with its type and mode, one line each, sorted.
static std::string tree_of(const std::string &dir)
{
    std::string listing;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string base = dir;
        base.append("/").append(rel);
        for (const std::string &name : entries_of(base)) {
            std::string path = rel;
            if (!path.empty())
                path += '/';
            path += name;
            struct stat st;
            if (lstat((base + "/" + name).c_str(), &st) != 0)
                continue;
            listing.append(path).append(" ");
            listing.append(std::to_string(st.st_mode)).append("\n");
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
        }
    }
    return listing;
}

// Runs each of RUNS in parallel in CWD; expects all to succeed silently.
static void run_all(const std::vector<std::vector<std::string>> &runs,
                    const TempDir &t, const std::string &cwd)
{
    std::vector<pid_t> pids;
    for (size_t k = 0; k < runs.size(); k++) {
        std::vector<std::string> argv = {install_program};
        argv.insert(argv.end(), runs[k].begin(), runs[k].end());
        pids.push_back(
            start_program(argv, cwd, t / ("err" + std::to_string(k))));
    }
    for (size_t k = 0; k < runs.size(); k++) {
        EXPECT_EQ(0, wait_program(pids[k])) << "run " << k;
        EXPECT_EQ("", read_file(t / ("err" + std::to_string(k))));
    }
}

// Sixteen runs of -d on trees that share their upper levels, with modes
// that differ only in the final directories: the tree equals the one a
// serial run leaves.
TEST(InstallConcurrency, OverlappingDirectoryTrees)
{
    TempDir t;
    std::vector<std::vector<std::string>> runs;
    for (int k = 0; k < 16; k++) {
        std::string leaf = "top/mid/d";
        leaf += std::to_string(k % 4);
        runs.push_back(
            {"-d", "-m", "750", leaf + "/x", leaf + "/y", "top/other/z"});
    }
    mkdir((t / "serial").c_str(), 0755);
    RunOptions serial;
    serial.cwd = t / "serial";
    for (const std::vector<std::string> &run : runs)
        EXPECT_EQ(0, run_install(t, run, serial).status);
    std::string expected = tree_of(t / "serial");
    ASSERT_NE("", expected);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string dir = t / ("par" + std::to_string(round));
        mkdir(dir.c_str(), 0755);
        run_all(runs, t, dir);
        EXPECT_EQ(expected, tree_of(dir));
    }
}

// -D with a backup into overlapping leading directories over files laid
// by a first run: the files and their backups are those of a serial run.
// (Two runs that both find a name free make no backup of each other.)
TEST(InstallConcurrency, OverlappingLeadingDirectoriesWithBackups)
{
    TempDir t;
    write_file(t / "src", std::string(65536, 's'));
    std::vector<std::vector<std::string>> runs;
    for (int k = 0; k < 16; k++)
        runs.push_back(
            {"-b", "-D", "-m", "640", t / "src",
             "a/b" + std::to_string(k % 3) + "/f" + std::to_string(k % 5)});
    auto run_serially = [&](const std::string &dir) {
        RunOptions serial;
        serial.cwd = dir;
        for (const std::vector<std::string> &run : runs)
            EXPECT_EQ(0, run_install(t, run, serial).status);
    };
    mkdir((t / "serial").c_str(), 0755);
    run_serially(t / "serial");
    run_serially(t / "serial");
    std::string expected = tree_of(t / "serial");
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string dir = t / ("par" + std::to_string(round));
        mkdir(dir.c_str(), 0755);
        run_serially(dir);
        run_all(runs, t, dir);
        EXPECT_EQ(expected, tree_of(dir));
        for (int k = 0; k < 15; k++) {
            std::string f = dir + "/a/b" + std::to_string(k % 3) + "/f" +
                            std::to_string(k % 5);
            EXPECT_TRUE(read_file(f) == read_file(t / "src")) << f;
        }
    }
}
