// Tests of the data copy: holes, special sources, a replaced source,
// descriptors, time stamps and the failures of reading and writing.
#include "copy/file_data.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "paths/names.h"
#include "support/fd.h"
#include "testing/copy_runs.h"
#include "testing/testing.h"

constexpr off_t mib = off_t{1024} * 1024;

// A file of SIZE bytes whose only data are 4 KiB blocks of 'a' at
// OFFSETS and single bytes 'b' at BYTES; the rest is left unallocated.
static void make_sparse(const std::string &name, off_t size,
                        const std::vector<off_t> &offsets,
                        const std::vector<off_t> &bytes = {})
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    std::string block(4096, 'a');
    for (off_t offset : offsets)
        ASSERT_EQ(4096, pwrite(fd, block.data(), block.size(), offset));
    for (off_t offset : bytes)
        ASSERT_EQ(1, pwrite(fd, "b", 1, offset));
    ASSERT_EQ(0, close(fd));
}

struct DataCopy : testing::Test {
    TempDir dir;
    CopyOptions options = install_options();
    std::string src = dir / "src", dst = dir / "dst";
};

TEST_F(DataCopy, SparseSourceKeepsItsHoles)
{
    struct Case {
        const char *what;
        off_t size;
        std::vector<off_t> data, bytes;
    };
    // The single bytes sit where a zero test that stops at the wrong word
    // or byte, or a sentinel on the data, would lose them.
    const Case cases[] = {
        {"data blocks between holes", 4 * mib, {0, 2 * mib, 3 * mib}, {}},
        {"ending in a hole", 3 * mib, {mib}, {}},
        {"ending in a hole, odd size", 3 * mib + 100, {mib}, {}},
        {"all holes", mib, {}, {}},
        {"one byte ending a block, one mid-word",
         2 * mib,
         {},
         {mib - 1, mib + 4096 + 6}},
        {"one byte ending an odd-sized file", 2 * mib + 7, {}, {2 * mib + 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_sparse(src, c.size, c.data, c.bytes);
        unlink(dst.c_str());
        ASSERT_TRUE(run_copy(src, dst, options).ok);
        struct stat s = status_of(src), d = status_of(dst);
        EXPECT_EQ(c.size, d.st_size);
        // Not a block more: the length after a final hole is set alone.
        EXPECT_LE(d.st_blocks, s.st_blocks);
        EXPECT_TRUE(read_file(src) == read_file(dst));
    }
}

TEST_F(DataCopy, SparseModeDecidesWhichZeroBlocksAreSkipped)
{
    struct Case {
        SparseMode mode;
        bool sparse_source;
        bool holes;
    };
    const Case cases[] = {
        {SPARSE_AUTO, false, false},
        {SPARSE_AUTO, true, true},
        {SPARSE_NEVER, true, false},
        {SPARSE_ALWAYS, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) +
                     (c.sparse_source ? ", sparse" : ", dense"));
        unlink(src.c_str());
        unlink(dst.c_str());
        if (c.sparse_source)
            make_sparse(src, mib, {0});
        else
            write_file(src, "a" + std::string(mib - 1, '\0'));
        options.sparse_mode = c.mode;
        ASSERT_TRUE(run_copy(src, dst, options).ok);
        struct stat d = status_of(dst);
        EXPECT_EQ(mib, d.st_size);
        if (c.holes)
            EXPECT_LT(d.st_blocks, mib / 512);
        else
            EXPECT_GE(d.st_blocks, mib / 512);
        EXPECT_TRUE(read_file(src) == read_file(dst));
    }
}

TEST_F(DataCopy, EmptySourceGivesEmptyPrivateFile)
{
    write_file(src, "");
    ASSERT_TRUE(run_copy(src, dst, options).ok);
    struct stat d = status_of(dst);
    EXPECT_TRUE(S_ISREG(d.st_mode));
    EXPECT_EQ(0, d.st_size);
    EXPECT_EQ(0600u, d.st_mode & 07777);
}

TEST_F(DataCopy, FifoIsReadToEndOfFile)
{
    make_fifo(src, 0600);
    // More than a pipe holds, so the copy must keep reading.
    std::string data;
    for (int i = 0; data.size() < 300000; i++)
        data += std::to_string(i) + "\n";
    std::thread writer([&] {
        int fd = open(src.c_str(), O_WRONLY);
        if (fd >= 0) {
            write_all(fd, data.data(), data.size());
            close(fd);
        }
    });
    Captured run = run_copy(src, dst, options);
    writer.join();
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_TRUE(S_ISREG(status_of(dst).st_mode));
    EXPECT_TRUE(data == read_file(dst));
}

// A writer that came, wrote and went between the look at the source and
// the copy leaves its data in the FIFO: the copy takes it and ends, where
// waiting for another writer would hang (the alarm ends the child then).
TEST_F(DataCopy, FifoWhoseWriterHasGoneIsCopied)
{
    make_fifo(src, 0600);
    EXPECT_EXIT(
        {
            alarm(10);
            Captured run = capture_output([&] {
                OpenedSource opened;
                if (!open_source(src.c_str(), &opened))
                    return false;
                int fd = open(src.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0 || write(fd, "data", 4) != 4)
                    return false;
                close(fd);
                StagedCopy staged;
                start_staging(&staged, dst.c_str(), last_component(dst.c_str()),
                              -1, false);
                if (copy_file_data(src.c_str(), &opened, &options, 0600,
                                   &staged))
                    return publish_staged(&staged, false);
                discard_staged(&staged, false);
                return false;
            });
            _exit(run.ok && read_file(dst) == "data" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A refused copy of a FIFO without a writer ends at once: the source is
// opened without waiting.
TEST_F(DataCopy, RefusedFifoCopyDoesNotWait)
{
    make_fifo(src, 0600);
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    Captured refused = run_copy(src, dir / "sub", options);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ("prog: cannot overwrite directory " + q(dir / "sub") +
                  " with non-directory\n",
              refused.err);
}

// What was examined is what is copied: the source is held from the start.
TEST_F(DataCopy, SourceReplacedAfterOpeningIsCopiedAsOpened)
{
    write_file(src, "first");
    Captured run = capture_output([&] {
        OpenedSource opened;
        if (!open_source(src.c_str(), &opened))
            return false;
        write_file(dir / "new", "second");
        if (rename((dir / "new").c_str(), src.c_str()) != 0)
            return false;
        StagedCopy staged;
        start_staging(&staged, dst.c_str(), last_component(dst.c_str()), -1,
                      false);
        if (copy_file_data(src.c_str(), &opened, &options, 0600, &staged))
            return publish_staged(&staged, false);
        discard_staged(&staged, false);
        return false;
    });
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ("first", read_file(dst));
}

// Whatever is planted under the destination name meanwhile, perhaps to
// redirect the write, is replaced as an entry and never written through.
TEST_F(DataCopy, PlantedDestinationIsReplacedNotOpened)
{
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool target_made; // the link's target exists beforehand
    };
    std::string target = dir / "target";
    const Case cases[] = {
        {"regular file", [&] { write_file(dst, "planted"); }, false},
        {"link to an existing file",
         [&] {
             write_file(target, "planted");
             ASSERT_EQ(0, symlink("target", dst.c_str()));
         },
         true},
        {"dangling link", [&] { ASSERT_EQ(0, symlink("target", dst.c_str())); },
         false},
    };
    write_file(src, "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dst.c_str());
        unlink(target.c_str());
        c.plant();
        Captured run = run_data_copy(src, dst, options);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_TRUE(S_ISREG(status_of(dst).st_mode));
        EXPECT_EQ("data", read_file(dst));
        if (c.target_made)
            EXPECT_EQ("planted", read_file(target));
        else
            EXPECT_FALSE(exists(target));
    }
}

static size_t open_descriptors()
{
    auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

TEST_F(DataCopy, DescriptorsAreClosedOnEveryPath)
{
    struct Case {
        const char *what;
        std::string source, dest;
        std::function<void()> spoil; // run before the source is opened
        bool ok;
    };
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    const Case cases[] = {
        {"success", src, dst, [] {}, true},
        {"source cannot be opened", src, dst, [&] { unlink(src.c_str()); },
         false},
        {"destination's directory missing", src, dir / "none/dst", [] {},
         false},
        {"no file can be made in the directory", src, "/proc/dst", [] {},
         false},
        {"read fails", "/proc/self/mem", dst, [] {}, false},
        {"the rename into place fails", src, dir / "sub", [] {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dst.c_str());
        write_file(src, "data");
        c.spoil();
        size_t before = open_descriptors();
        Captured run = run_data_copy(c.source, c.dest, options);
        EXPECT_EQ(c.ok, run.ok) << run.err;
        EXPECT_EQ(before, open_descriptors());
    }
}

// Standard input closed: neither the source nor the destination may take
// descriptor 0. The writer, another process so that its own descriptors
// do not count, holds the FIFO open while it looks at the copier's, once
// the copier holds its new file.
TEST_F(DataCopy, DescriptorsStayAboveStandardOnes)
{
    make_fifo(src, 0600);
    EXPECT_EXIT(
        {
            pid_t copier = getpid();
            pid_t writer = fork();
            if (writer == 0) {
                int fd = open(src.c_str(), O_WRONLY);
                write_all(fd, "abc", 3);
                std::string fds = "/proc/" + std::to_string(copier) + "/fd";
                auto copying = [&] {
                    for (const std::string &fd : entries_of(fds)) {
                        char target[4096];
                        ssize_t n = readlink((fds + "/" + fd).c_str(), target,
                                             sizeof target);
                        std::string name(target, n > 0 ? n : 0);
                        if (name.rfind(dir.path + "/", 0) == 0 && name != src)
                            return true;
                    }
                    return false;
                };
                for (int i = 0; i < 1000 && !copying(); i++)
                    usleep(10000);
                char target[256];
                bool zero_free =
                    copying() &&
                    readlink((fds + "/0").c_str(), target, sizeof target) == -1;
                _exit(zero_free ? 0 : 1);
            }
            close(0);
            bool into_self;
            bool ok = copy(src.c_str(), dst.c_str(), false, &options,
                           &into_self, nullptr);
            int status;
            waitpid(writer, &status, 0);
            _exit(ok && status == 0 && read_file(dst) == "abc" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(DataCopy, KeptTimesMatchToTheNanosecond)
{
    write_file(src, "data");
    const struct timespec times[2] = {{1234567890, 123456789},
                                      {1300000000, 987654321}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, src.c_str(), times, 0));
    options.keep_times = true;
    ASSERT_TRUE(run_copy(src, dst, options).ok);
    struct stat d = status_of(dst);
    EXPECT_TRUE(same_time(times[0], d.st_atim));
    EXPECT_TRUE(same_time(times[1], d.st_mtim));
}

TEST_F(DataCopy, ReadFailureIsReportedAndLeavesNothing)
{
    // Reading this file from offset 0 fails at once.
    std::string mem = "/proc/self/mem";
    write_file(dst, "old");
    Captured run = run_copy(mem, dst, options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ("prog: reading " + q(mem) + ": Input/output error\n", run.err);
    EXPECT_EQ("old", read_file(dst));
    EXPECT_EQ(std::vector<std::string>{"dst"}, entries_of(dir.path));
}

// Run in a child: a file-size limit makes the writes fail.
static void copy_under_size_limit(const std::string &src,
                                  const std::string &dst, CopyOptions *options)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {.rlim_cur = 8192, .rlim_max = 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool into_self;
    bool ok =
        copy(src.c_str(), dst.c_str(), false, options, &into_self, nullptr);
    _exit(ok ? 1 : 0);
}

TEST_F(DataCopy, WriteFailureIsReported)
{
    write_file(src, std::string(65536, 'a'));
    EXPECT_EXIT(copy_under_size_limit(src, dst, &options),
                testing::ExitedWithCode(0),
                ": writing `" + dst + "': File too large");
    EXPECT_EQ(std::vector<std::string>{"src"}, entries_of(dir.path));
}
