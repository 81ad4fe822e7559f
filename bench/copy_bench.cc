// Copy throughput of the engine against a plain read/write loop and an
// in-kernel copy_file_range loop, on a dense file and a mostly-holes file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mean_reporter.h"
#include "copy/copy.h"

constexpr off_t mib = 1024 * 1024;
constexpr off_t dense_size = 512 * mib;
constexpr off_t sparse_size = 1024 * mib;
constexpr size_t loop_block = 128 * 1024;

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
    close(fd);
}

// 64 KiB of data every 64 MiB; the rest is holes.
static void make_sparse(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, sparse_size) != 0)
        fail(name);
    std::vector<char> block(64 * 1024, 'x');
    for (off_t at = 0; at < sparse_size; at += 64 * mib)
        if (pwrite(fd, block.data(), block.size(), at) !=
            static_cast<ssize_t>(block.size()))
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

using CopyFunction = bool (*)(const char *, const char *);

static void run_copies(benchmark::State &state, CopyFunction copy_file,
                       std::string source, std::string dest)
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
    state.counters["dest_MiB_allocated"] =
        static_cast<double>(copied.st_blocks) * 512 / mib;
    state.SetBytesProcessed(state.iterations() * status.st_size);
    unlink(dest.c_str());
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
        {"read_write_128k", copy_with_read_write},
        {"copy_file_range", copy_with_copy_file_range},
    };
    const char *files[] = {"dense_512MiB", "holes_1GiB"};
    for (const char *file : files)
        for (const Method &m : methods) {
            std::string source = file == files[0] ? dense : sparse;
            benchmark::RegisterBenchmark(
                (std::string(m.name) + "/" + file).c_str(), run_copies,
                m.function, source, dir + "/copy")
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    // Colours only for a terminal, so that saved output stays plain.
    MeanReporter reporter(isatty(1)
                                   ? benchmark::ConsoleReporter::OO_Defaults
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
    unlink(dense.c_str());
    unlink(sparse.c_str());
    rmdir(dir.c_str());
    benchmark::Shutdown();
    return 0;
}
