// Command-line tests of parallel installs on the same names: every run
// succeeds and the result is what one run after another would leave.
#include "install/install.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// Every entry below ROOT, links not followed, with its type, mode, owner
// and group, in name order.
static std::vector<std::string> entry_lines(const std::string &root)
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

TEST(InstallParallel, RunsOnTheSameNamesAllSucceed)
{
    TempDir t;
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
        std::string name = "s" + std::to_string(10 + i);
        write_file(t / name, std::string(32768, static_cast<char>('a' + i)));
        names.push_back(name);
    }
    mkdir((t / "dir").c_str(), 0755);
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> runs;
        for (int k = 0; k < 16; k++) {
            std::vector<std::string> argv = {install_program, "-m", "640"};
            if (k % 2 == 1)
                argv.push_back("--backup=simple");
            argv.insert(argv.end(), names.begin(), names.end());
            argv.push_back("dir");
            runs.push_back(
                start_program(argv, t.path, t / ("err" + std::to_string(k))));
        }
        for (int k = 0; k < 16; k++) {
            int status = wait_program(runs[k]);
            EXPECT_EQ(0, status);
            EXPECT_EQ("", read_file(t / ("err" + std::to_string(k))));
        }
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(read_file(t / name) == read_file(t / ("dir/" + name)));
            EXPECT_EQ(0640, mode_of(t / ("dir/" + name)));
        }
    }
    // Only the names and their backups: no temporary file is left.
    std::vector<std::string> expected;
    for (const std::string &name : names)
        expected.insert(expected.end(), {name, name + "~"});
    EXPECT_EQ(expected, entries_of(t / "dir"));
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
    const std::vector<std::string> expected = entry_lines(serial / "t");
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
        EXPECT_EQ(expected, entry_lines(t / "t"));
    }
}

// Sixteen numbered backups of one name at once: each run keeps what it
// displaces under a number of its own, so no content is lost or torn.
TEST(InstallParallel, NumberedBackupsOfOneName)
{
    TempDir t;
    constexpr int runs_at_once = 16;
    auto content = [](int k) {
        return std::string(65536 + k, static_cast<char>('a' + k));
    };
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> expected_names = {"f"};
    for (int k = 1; k <= runs_at_once; k++) {
        std::string source = t / ("src" + std::to_string(k));
        write_file(source, content(k));
        runs.push_back({"--backup=numbered", "-m", "644", source, "f"});
        expected_names.push_back("f.~" + std::to_string(k) + "~");
    }
    std::sort(expected_names.begin(), expected_names.end());
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string dir = t / ("par" + std::to_string(round));
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/f", content(0));
        run_all(runs, t, dir);
        ASSERT_EQ(expected_names, entries_of(dir));
        for (const std::string &name : expected_names) {
            std::string data = read_file(dir + "/" + name);
            int k = data.empty() ? -1 : data[0] - 'a';
            EXPECT_TRUE(k >= 0 && k <= runs_at_once && data == content(k))
                << name << " holds " << data.size() << " bytes";
        }
    }
}
