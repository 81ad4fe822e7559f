// Copy throughput of the engine against a plain read/write loop and an
// in-kernel copy_file_range loop, on a dense file and a mostly-holes file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mean_reporter.h"
#include "copy/copy.h"
#include "testing/kernel_copy_seam.h"

constexpr off_t mib = off_t{1024} * 1024;
constexpr off_t dense_size = 512 * mib;
constexpr off_t sparse_size = 1024 * mib;
constexpr size_t loop_block = size_t{128} * 1024;

// Dies with a message: a benchmark on a broken fixture measures nothing.
[[noreturn]] static void fail(const std::string &what)
{
    fprintf(stderr, "copy_bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

static std::string work_directory()
{
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : COPY_BENCH_DIR;
    std::string pattern = base + "/copy-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp " + pattern);
    return pattern;
}

// Non-zero bytes throughout, so that no block can become a hole.
static void make_dense(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail(name);
    std::vector<char> block(mib);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(1 + i % 251);
    for (off_t done = 0; done < dense_size; done += mib)
        if (write(fd, block.data(), block.size()) != mib)
            fail(name);
    // Written out now, not while the first case runs (sharing extents
    // would flush them within the copy, too).
    if (fsync(fd) != 0)
        fail(name);
    close(fd);
}

// 64 KiB of data every 64 MiB; the rest is holes.
static void make_sparse(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, sparse_size) != 0)
        fail(name);
    std::vector<char> block(size_t{64} * 1024, 'x');
    for (off_t at = 0; at < sparse_size; at += 64 * mib)
        if (pwrite(fd, block.data(), block.size(), at) !=
            static_cast<ssize_t>(block.size()))
            fail(name);
    if (fsync(fd) != 0)
        fail(name);
    close(fd);
}

static bool copy_with_engine(const char *source, const char *dest)
{
    CopyOptions options;
    fill_install_options(&options);
    bool into_self;
    return copy(source, dest, false, &options, &into_self, nullptr);
}

// The engine with copy_file_range refused, as across file systems.
static bool copy_with_engine_read_write(const char *source, const char *dest)
{
    kernel_copy_seam.fail_from = 1;
    kernel_copy_seam.fail_errno = EXDEV;
    bool ok = copy_with_engine(source, dest);
    reset_kernel_copy_seam();
    return ok;
}

static bool copy_with_read_write(const char *source, const char *dest)
{
    int in = open(source, O_RDONLY);
    int out = open(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::vector<char> buffer(loop_block);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buffer.data(), static_cast<size_t>(n)) == n;
    }
    close(in);
    return close(out) == 0 && ok;
}

static bool copy_with_copy_file_range(const char *source, const char *dest)
{
    int in = open(source, O_RDONLY);
    int out = open(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
    }
    close(in);
    return close(out) == 0 && ok;
}

// Mounts at POINT a new image file IMAGE holding a file system that shares
// extents. False, after saying so, where that is refused.
static bool mount_reflink_image(const std::string &image,
                                const std::string &point)
{
    std::string command = "truncate -s 1536M '" + image +
                          "' && mkfs.xfs -q -m reflink=1 '" + image +
                          "' && mkdir '" + point + "' && mount -o loop '" +
                          image + "' '" + point + "'";
    if (system(command.c_str()) == 0)
        return true;
    fprintf(stderr, "copy_bench: no reflink image, so no reflink cases\n");
    return false;
}

using CopyFunction = bool (*)(const char *, const char *);

// Free bytes on the file system of directory DIR_FD once the writes and
// the space of removed files (freed in the background) have settled.
static double settled_free_space(int dir_fd)
{
    double last = -1;
    for (int i = 0; i < 200; i++) {
        struct statvfs space;
        if (syncfs(dir_fd) != 0 || fstatvfs(dir_fd, &space) != 0)
            fail("statvfs");
        double now = static_cast<double>(space.f_bfree * space.f_frsize);
        if (now == last)
            break;
        last = now;
        usleep(20000);
    }
    return last;
}

// MiB of free space one more copy of SOURCE to the absent DEST takes.
static double space_taken(CopyFunction copy_file, const std::string &source,
                          const std::string &dest)
{
    std::string parent = dest.substr(0, dest.rfind('/'));
    int dir_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0)
        fail(parent);
    unlink(dest.c_str());
    double before = settled_free_space(dir_fd);
    if (!copy_file(source.c_str(), dest.c_str()))
        fail("copy " + source);
    double after = settled_free_space(dir_fd);
    close(dir_fd);
    unlink(dest.c_str());
    return (before - after) / mib;
}

// Free space is measured only on a file system of its own (OWN_FS): others
// are written to meanwhile.
static void run_copies(benchmark::State &state, CopyFunction copy_file,
                       std::string source, std::string dest, bool own_fs)
{
    struct stat status;
    if (stat(source.c_str(), &status) != 0)
        fail(source);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(dest.c_str());
        state.ResumeTiming();
        if (!copy_file(source.c_str(), dest.c_str())) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    struct stat copied;
    if (stat(dest.c_str(), &copied) != 0 || copied.st_size != status.st_size)
        state.SkipWithError("copy has the wrong size");
    if (own_fs)
        state.counters["free_MiB_used"] = space_taken(copy_file, source, dest);
    unlink(dest.c_str());
    state.counters["dest_MiB_allocated"] =
        static_cast<double>(copied.st_blocks) * 512 / mib;
    state.SetBytesProcessed(state.iterations() * status.st_size);
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string dir = work_directory();
    std::string dense = dir + "/dense", sparse = dir + "/sparse";
    make_dense(dense);
    make_sparse(sparse);
    struct Method {
        const char *name;
        CopyFunction function;
    };
    const Method methods[] = {
        {"engine", copy_with_engine},
        {"engine_read_write", copy_with_engine_read_write},
        {"read_write_128k", copy_with_read_write},
        {"copy_file_range", copy_with_copy_file_range},
    };
    const char *files[] = {"dense_512MiB", "holes_1GiB"};
    for (const char *file : files)
        for (const Method &m : methods) {
            std::string source = file == files[0] ? dense : sparse;
            benchmark::RegisterBenchmark(
                (std::string(m.name) + "/" + file).c_str(), run_copies,
                m.function, source, dir + "/copy", false)
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    std::string image = dir + "/reflink.img", point = dir + "/reflink";
    bool mounted = mount_reflink_image(image, point);
    if (mounted) {
        make_dense(point + "/dense");
        for (const Method &m : {methods[0], methods[3]})
            benchmark::RegisterBenchmark(
                (std::string(m.name) + "/reflink_512MiB").c_str(), run_copies,
                m.function, point + "/dense", point + "/copy", true)
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    // Colours only for a terminal, so that saved output stays plain.
    MeanReporter reporter(isatty(1) ? benchmark::ConsoleReporter::OO_Defaults
                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nTime ratios (engine / other; below 1 means the engine is "
           "faster):\n");
    for (const char *file : files)
        for (const char *other : {"read_write_128k", "copy_file_range"}) {
            double a = reporter.mean(std::string("engine/") + file);
            double b = reporter.mean(std::string(other) + "/" + file);
            if (a > 0 && b > 0)
                printf("  %-14s engine / %-16s %.3f\n", file, other, a / b);
        }
    if (mounted) {
        unlink((point + "/dense").c_str());
        if (system(("umount -d '" + point + "'").c_str()) != 0)
            fail("umount " + point);
        rmdir(point.c_str());
        unlink(image.c_str());
    }
    unlink(dense.c_str());
    unlink(sparse.c_str());
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return 0;
}
