// Tests of the ways the data copy moves bytes: in the kernel, by data
// ranges, by the read/write loop, and the hand-overs between them.
#include "copy/file_data.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "support/fd.h"
#include "testing/copy_runs.h"
#include "testing/kernel_copy_seam.h"
#include "testing/testing.h"

constexpr off_t kib = 1024;
constexpr off_t mib = 1024 * kib;

using Ranges = std::vector<std::pair<off_t, off_t>>;

// A file of SIZE bytes holding non-zero data over RANGES (start, end) and
// unallocated elsewhere.
static void make_file(const std::string &name, off_t size, const Ranges &ranges)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    for (auto [start, end] : ranges) {
        std::string data;
        for (off_t at = start; at < end; at++)
            data += static_cast<char>(1 + at % 253);
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  pwrite(fd, data.data(), data.size(), start));
    }
    ASSERT_EQ(0, close(fd));
}

// Where the file system keeps data for NAME, as SEEK_DATA and SEEK_HOLE
// show it.
static Ranges data_ranges(const std::string &name)
{
    Ranges ranges;
    int fd = open(name.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t data, at = 0;
    while ((data = lseek(fd, at, SEEK_DATA)) >= 0) {
        at = lseek(fd, data, SEEK_HOLE);
        ranges.emplace_back(data, at);
    }
    close(fd);
    return ranges;
}

struct DataPaths : testing::Test {
    TempDir dir;
    CopyOptions options = install_options();
    std::string src = dir / "src", dst = dir / "dst";
    void SetUp() override
    {
        reset_kernel_copy_seam();
    }
    void TearDown() override
    {
        reset_kernel_copy_seam();
    }

    // Copies src to a fresh dst and checks the bytes and the length.
    void copy_and_compare()
    {
        unlink(dst.c_str());
        Captured run = run_copy(src, dst, options);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(status_of(src).st_size, status_of(dst).st_size);
        EXPECT_TRUE(read_file(src) == read_file(dst));
    }
};

// Sources whose blocks are all allocated, zero blocks included: the kernel
// copies them, and every block of the copy is allocated too.
TEST_F(DataPaths, DenseSourceIsCopiedInTheKernel)
{
    struct Case {
        const char *what;
        std::string content;
    };
    const Case cases[] = {
        {"one byte", "x"},
        {"a block", std::string(4096, 'b')},
        {"not a multiple of the block", std::string(3 * 4096 + 100, 'c')},
        {"zero blocks between data", std::string(1, 'd') +
                                         std::string(2 * mib, '\0') +
                                         std::string(mib + 7, 'e')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(src, c.content);
        kernel_copy_seam.calls = 0;
        copy_and_compare();
        EXPECT_GT(kernel_copy_seam.calls, 0);
        EXPECT_GE(status_of(dst).st_blocks, status_of(dst).st_size / 512);
    }
}

// Files that report a size of 0, or more than they hold, may still hold
// data: only reading tells how much. The kernel copies nothing of them on
// some systems, and the stand-in does so here.
TEST_F(DataPaths, SizeThatMisleadsIsReadToTheEnd)
{
    kernel_copy_seam.fail_from = 1;
    write_file(src, "");
    const char *sys = "/sys/kernel/mm/transparent_hugepage/enabled";
    for (std::string name :
         {src, std::string("/proc/version"), std::string(sys)}) {
        SCOPED_TRACE(name);
        if (!exists(name))
            continue;
        unlink(dst.c_str());
        Captured run = run_copy(name, dst, options);
        EXPECT_TRUE(run.ok) << run.err;
        std::string content = read_file(name);
        EXPECT_TRUE(name == src || !content.empty());
        EXPECT_EQ(content, read_file(dst));
    }
}

// Data at the start, middle and end, all holes, odd sizes; the data ranges
// when the system shows them, else the block scan, find the same holes.
TEST_F(DataPaths, SparseSourceKeepsEveryHole)
{
    struct Case {
        const char *what;
        off_t size;
        Ranges data;
    };
    const Case cases[] = {
        {"data at the start", 4 * mib, {{0, 64 * kib}}},
        {"data in the middle", 4 * mib, {{mib, mib + 8 * kib}}},
        {"data at the end", 4 * mib, {{4 * mib - 4 * kib, 4 * mib}}},
        {"data everywhere between holes",
         8 * mib,
         {{0, 4 * kib}, {2 * mib, 3 * mib}, {8 * mib - 8 * kib, 8 * mib}}},
        {"all holes", 2 * mib, {}},
        {"odd size ending in data", 2 * mib + 100, {{2 * mib, 2 * mib + 100}}},
        {"odd size ending in a hole", 2 * mib + 100, {{mib, mib + 4 * kib}}},
    };
    struct Mode {
        const char *what;
        SeekData seek;
        bool kernel;
    };
    const Mode modes[] = {
        {"data ranges", SeekData::FORWARD, true},
        {"SEEK_DATA refused", SeekData::REFUSE, false},
        {"holes not tracked", SeekData::NO_HOLES, false},
    };
    for (const Case &c : cases)
        for (const Mode &m : modes) {
            SCOPED_TRACE(std::string(c.what) + ", " + m.what);
            make_file(src, c.size, c.data);
            Ranges expected = data_ranges(src);
            kernel_copy_seam.seek_data = m.seek;
            kernel_copy_seam.calls = 0;
            copy_and_compare();
            kernel_copy_seam.seek_data = SeekData::FORWARD;
            EXPECT_EQ(expected, data_ranges(dst));
            EXPECT_EQ(m.kernel && !c.data.empty(), kernel_copy_seam.calls > 0);
        }
}

// Whether the kernel refuses at once or fails on the way, reading and
// writing finish the copy: the bytes and the holes come out the same.
TEST_F(DataPaths, KernelFailureHandsOverToReadAndWrite)
{
    struct Case {
        const char *what;
        int fail_from, fail_errno;
    };
    const Case cases[] = {
        {"EXDEV at once", 1, EXDEV},
        {"EINVAL at once", 1, EINVAL},
        {"EOPNOTSUPP at once", 1, EOPNOTSUPP},
        {"ENOSYS at once", 1, ENOSYS},
        {"nothing copied though the size promised data", 1, 0},
        {"EIO after some bytes", 2, EIO},
        {"ends early after some bytes", 3, 0},
    };
    const Ranges sparse = {{0, 100 * kib}, {mib, 2 * mib + 5}};
    for (const Case &c : cases)
        for (bool holes : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (holes ? ", sparse" : ""));
            if (holes)
                make_file(src, 3 * mib, sparse);
            else
                write_file(src,
                           std::string(mib + 3, 'a') + std::string(mib, 'b'));
            kernel_copy_seam.calls = 0;
            kernel_copy_seam.most = 64 * kib;
            kernel_copy_seam.fail_from = c.fail_from;
            kernel_copy_seam.fail_errno = c.fail_errno;
            copy_and_compare();
            EXPECT_EQ(c.fail_from, kernel_copy_seam.calls);
            EXPECT_EQ(data_ranges(src), data_ranges(dst));
        }
}

// Run in a child: the kernel copies 128 KiB, up to the size limit, then
// fails with EIO; the write that follows fails with the limit's error.
static void copy_past_size_limit(const std::string &src, const std::string &dst,
                                 CopyOptions *options)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {.rlim_cur = 128 * kib, .rlim_max = 128 * kib};
    setrlimit(RLIMIT_FSIZE, &limit);
    kernel_copy_seam.most = 64 * kib;
    kernel_copy_seam.fail_from = 3;
    kernel_copy_seam.fail_errno = EIO;
    bool into_self;
    bool ok =
        copy(src.c_str(), dst.c_str(), false, options, &into_self, nullptr);
    // A failed copy leaves nothing under the destination's name.
    _exit(!ok && !exists(dst) ? 0 : 1);
}

TEST_F(DataPaths, WriteFailureAfterTheKernelKeepsItsMessage)
{
    write_file(src, std::string(mib, 'a'));
    EXPECT_EXIT(copy_past_size_limit(src, dst, &options),
                testing::ExitedWithCode(0),
                ": writing `" + dst + "': File too large\n$");
}

// The copy runs to the end of file it meets, whichever way it copies, and
// whenever the size changes: after the first piece, or between the open
// and the first call.
TEST_F(DataPaths, SourceThatChangesSizeIsCopiedToTheEndItHas)
{
    struct Case {
        const char *what;
        bool sparse;
        off_t size;            // when opened
        bool before_copy;      // changed before the first call, else after it
        off_t new_size;        // after the change
        off_t grown_data;      // where data is added when growing
        off_t expected_length; // of the copy
    };
    const off_t grown = 5 * mib;
    const Case cases[] = {
        {"dense, grows", false, 3 * mib, false, grown, 2 * mib, grown},
        {"dense, shrinks", false, 3 * mib, false, 16 * kib, 0, 64 * kib},
        {"sparse, grows", true, 3 * mib, false, grown, 4 * mib, grown},
        {"sparse, shrinks", true, 3 * mib, false, 512 * kib, 0, 512 * kib},
        {"small, grows before the copy", false, 16 * kib, true, 100 * kib,
         90 * kib, 100 * kib},
        {"small, shrinks before the copy", false, 16 * kib, true, 5 * kib, 0,
         5 * kib},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sparse)
            make_file(src, c.size, {{0, 64 * kib}, {2 * mib, 2 * mib + 4096}});
        else
            make_file(src, c.size, {{0, c.size}});
        std::string before = read_file(src);
        kernel_copy_seam.calls = 0;
        kernel_copy_seam.most = 64 * kib;
        auto change = [&](int call) {
            if (call != 1)
                return;
            ASSERT_EQ(0, truncate(src.c_str(), c.new_size));
            if (c.grown_data != 0) {
                int fd = open(src.c_str(), O_WRONLY);
                ASSERT_EQ(5, pwrite(fd, "grown", 5, c.grown_data));
                close(fd);
            }
        };
        (c.before_copy ? kernel_copy_seam.before : kernel_copy_seam.after) =
            change;
        unlink(dst.c_str());
        Captured run = run_copy(src, dst, options);
        kernel_copy_seam.before = nullptr;
        kernel_copy_seam.after = nullptr;
        EXPECT_TRUE(run.ok) << run.err;
        std::string copied = read_file(dst);
        ASSERT_EQ(c.expected_length, static_cast<off_t>(copied.size()));
        std::string now = read_file(src);
        if (c.new_size >= c.expected_length)
            EXPECT_TRUE(now == copied);
        else
            EXPECT_TRUE(before.substr(0, copied.size()) == copied);
    }
}

// Output of a shell command line with its standard error, and its status.
static std::pair<int, std::string> shell(const std::string &command)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, "popen failed"};
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A kind of file system the data copy meets: made on an image (by MKFS)
// or, with no MKFS, mounted without one.
struct FileSystemKind {
    const char *name;
    const char *mkfs;
    const char *type;
};

static const FileSystemKind sharing_kinds[] = {
    {"Xfs", "mkfs.xfs -q -m reflink=1", "xfs"},
    {"Btrfs", "mkfs.btrfs -q -f", "btrfs"},
};
static const FileSystemKind plain_kinds[] = {
    {"Ext4", "mkfs.ext4 -q -F", "ext4"},
    {"Tmpfs", nullptr, "tmpfs"},
};

// Names the file system in the test's name and in reports.
void PrintTo(const FileSystemKind &kind, std::ostream *out)
{
    *out << kind.name;
}

// A small file system of KIND mounted at `point`, on a loop device when it
// needs an image; unmounted and its device detached at the end.
struct LoopMount {
    TempDir dir;
    std::string image = dir / "image", point = dir / "mnt", loop;
    std::string refused; // why there is no mount
    bool mounted = false;
    explicit LoopMount(const FileSystemKind &kind)
    {
        const std::string sbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
        mkdir(point.c_str(), 0700);
        if (kind.mkfs == nullptr) {
            mounted =
                mount(kind.type, point.c_str(), kind.type, 0, "size=64m") == 0;
            if (!mounted)
                refused = std::string("cannot mount: ") + strerror(errno);
            return;
        }
        int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
        bool sized = fd >= 0 && ftruncate(fd, 320 * mib) == 0;
        close(fd);
        auto made = shell(sbin + kind.mkfs + " '" + image + "'");
        if (!sized || made.first != 0) {
            refused = "cannot make the image: " + made.second;
            return;
        }
        auto attached = shell(sbin + "losetup -f --show '" + image + "'");
        if (attached.first != 0) {
            refused = "no loop device: " + attached.second;
            return;
        }
        loop = attached.second.substr(0, attached.second.find('\n'));
        mounted =
            mount(loop.c_str(), point.c_str(), kind.type, 0, nullptr) == 0;
        if (!mounted)
            refused = std::string("cannot mount: ") + strerror(errno);
    }
    ~LoopMount()
    {
        if (mounted)
            umount(point.c_str());
        if (!loop.empty())
            shell("PATH=\"$PATH:/usr/sbin:/sbin\" losetup -d '" + loop + "'");
    }
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;
};

// Extents of NAME the file system maps, and how many of them are shared.
static std::pair<int, int> extents_shared(const std::string &name)
{
    constexpr unsigned most = 64;
    std::vector<char> space(sizeof(fiemap) + most * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(space.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = most;
    int fd = open(name.c_str(), O_RDONLY);
    EXPECT_EQ(0, ioctl(fd, FS_IOC_FIEMAP, map)) << strerror(errno);
    close(fd);
    int shared = 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; i++)
        shared += (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    return {static_cast<int>(map->fm_mapped_extents), shared};
}

// Free space on the file system of NAME once its writes have settled.
static off_t free_bytes(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(0, syncfs(fd));
    close(fd);
    struct statvfs s;
    EXPECT_EQ(0, statvfs(name.c_str(), &s));
    return static_cast<off_t>(s.f_bfree * s.f_frsize);
}

// Runs BODY in a child process, so that the refusals its copies remember
// stay there; what it returns, or why there is nothing.
static std::string in_child(const std::function<std::string()> &body)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "no pipe";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string told = body();
        write_all(pipe_fds[1], told.data(), told.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string told;
    char chunk[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        told.append(chunk, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? told : "crashed";
}

// Copies SRC to DST and tells what came of it: the FICLONE requests, and
// whether the copy holds the same bytes, and the same holes.
static std::string copy_told(const std::string &src, const std::string &dst,
                             CopyOptions &options)
{
    int clones = kernel_copy_seam.clones;
    Captured run = run_copy(src, dst, options);
    if (!run.ok)
        return "failed: " + run.err;
    return std::to_string(kernel_copy_seam.clones - clones) +
           (read_file(src) == read_file(dst) ? " same" : " different") +
           (data_ranges(src) == data_ranges(dst) ? "" : " but the holes");
}

struct ReflinkCopy : testing::TestWithParam<FileSystemKind> {
    void SetUp() override
    {
        SKIP_UNLESS_ROOT("to mount a file system");
        reset_kernel_copy_seam();
        fs.emplace(GetParam());
        if (!fs->refused.empty())
            GTEST_SKIP() << fs->refused;
    }
    void TearDown() override
    {
        reset_kernel_copy_seam();
    }
    std::optional<LoopMount> fs;
    CopyOptions options = install_options();
};

struct SharingCopy : ReflinkCopy {};
struct RefusedCopy : ReflinkCopy {};

// Whole sources, dense or sparse, are cloned in one call: the copy takes
// no space, all its extents are shared, and the kernel copies nothing.
TEST_P(SharingCopy, SharesTheSourceExtents)
{
    std::string src = fs->point + "/src", dst = fs->point + "/dst";
    struct Case {
        const char *what;
        Ranges data;
    };
    const Case cases[] = {
        {"dense", {{0, 16 * mib + 100}}},
        {"sparse, ending in a hole", {{0, 2 * mib}, {9 * mib, 12 * mib}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_file(src, 16 * mib + 100, c.data);
        off_t before = free_bytes(fs->point);
        kernel_copy_seam.calls = 0;
        EXPECT_EQ("1 same", copy_told(src, dst, options));
        EXPECT_LT(before - free_bytes(fs->point), mib);
        EXPECT_EQ(0, kernel_copy_seam.calls);
        auto [mapped, shared] = extents_shared(dst);
        EXPECT_GT(mapped, 0);
        EXPECT_EQ(mapped, shared);
        EXPECT_EQ(status_of(src).st_size, status_of(dst).st_size);
        unlink(src.c_str());
        unlink(dst.c_str());
    }
}

// A clone keeps every hole and shares every block, zero ones too: where
// holes are to be filled in, or zero blocks made holes, the copy is made.
TEST_P(SharingCopy, SparseModesThatChangeTheHolesCopy)
{
    std::string src = fs->point + "/src", dst = fs->point + "/dst";
    struct Case {
        SparseMode mode;
        bool sparse_source;
        int clones;
        bool holes;
    };
    const Case cases[] = {
        {SPARSE_NEVER, true, 0, false},  {SPARSE_NEVER, false, 1, false},
        {SPARSE_ALWAYS, false, 0, true}, {SPARSE_AUTO, false, 1, false},
        {SPARSE_AUTO, true, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) +
                     (c.sparse_source ? ", sparse" : ", dense"));
        if (c.sparse_source)
            make_file(src, 4 * mib, {{0, 64 * kib}});
        else {
            std::string dense(4 * mib, '\0');
            dense[0] = 'a';
            write_file(src, dense);
        }
        unlink(dst.c_str());
        options.sparse_mode = c.mode;
        EXPECT_EQ(std::to_string(c.clones) + " same" +
                      (c.holes == c.sparse_source ? "" : " but the holes"),
                  copy_told(src, dst, options));
        struct stat d = status_of(dst);
        if (c.holes)
            EXPECT_LT(d.st_blocks, 4 * mib / 512);
        else
            EXPECT_GE(d.st_blocks, 4 * mib / 512);
    }
}

// Where the file systems cannot share extents, the first copy asks and
// the refusal is remembered: the copies after it, new or replacing, ask
// no more, and every one is exact.
TEST_P(RefusedCopy, FirstRefusalIsRemembered)
{
    std::string src = fs->point + "/src", sparse = fs->point + "/sparse";
    std::string dst = fs->point + "/dst", other = fs->point + "/other";
    write_file(src, std::string(mib + 5, 'a') + std::string(mib, 'b'));
    make_file(sparse, 4 * mib, {{mib, 2 * mib}});
    std::string told = in_child([&] {
        std::string told = copy_told(src, dst, options);
        told += ", " + copy_told(sparse, dst, options);
        return told + ", " + copy_told(src, other, options);
    });
    EXPECT_EQ("1 same, 0 same, 0 same", told);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, SharingCopy, testing::ValuesIn(sharing_kinds),
    [](const testing::TestParamInfo<FileSystemKind> &info) {
        return std::string(info.param.name);
    });
INSTANTIATE_TEST_SUITE_P(
    FileSystems, RefusedCopy, testing::ValuesIn(plain_kinds),
    [](const testing::TestParamInfo<FileSystemKind> &info) {
        return std::string(info.param.name);
    });

// Refusals for every file are remembered, those for one file are not;
// a clone that fails on the way, leaving part of the file shared, leaves
// the copy an empty file to start again. Each case in a child, so that
// what it remembers stays there.
TEST_F(DataPaths, RefusedOrFailedCloneFallsBack)
{
    struct Case {
        const char *what;
        int errnum;
        bool remembered;
        bool partial; // junk left in a hole and past the end
    };
    const Case cases[] = {
        {"EOPNOTSUPP", EOPNOTSUPP, true, false},
        {"EXDEV", EXDEV, true, false},
        {"ENOTTY", ENOTTY, true, false},
        {"ENOSYS", ENOSYS, true, false},
        {"EPERM", EPERM, true, false},
        {"EINVAL", EINVAL, false, false},
        {"ETXTBSY", ETXTBSY, false, false},
        {"EIO on the way", EIO, false, true},
        {"ENOSPC on the way", ENOSPC, false, true},
    };
    make_file(src, 3 * mib, {{0, 100 * kib}, {mib, 2 * mib + 5}});
    std::string other = dir / "other";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dst.c_str());
        unlink(other.c_str());
        std::string told = in_child([&] {
            kernel_copy_seam.clone_errno = c.errnum;
            if (c.partial)
                kernel_copy_seam.before_clone_fails = [](int fd, int) {
                    // Seen as "crashed" when the junk could not be left.
                    if (pwrite(fd, "junk", 4, 2 * mib + 4096) != 4 ||
                        pwrite(fd, "junk", 4, 5 * mib) != 4)
                        abort();
                };
            std::string told = copy_told(src, dst, options);
            return told + ", " + copy_told(src, other, options);
        });
        EXPECT_EQ(c.remembered ? "1 same, 0 same" : "1 same, 1 same", told);
    }
}
