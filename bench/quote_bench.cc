// Quoting a long name under C.UTF-8: bytes that are not characters (0xFF,
// each escaped) against plain ASCII of the same length, and their ratio.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mean_reporter.h"
#include "support/quote.h"

static constexpr size_t name_length = 131072;

static void QuoteName(benchmark::State &state, char byte)
{
    std::string name(name_length, byte);
    // Every byte may become a four-byte escape, and the marks come on top.
    std::vector<char> out(4 * name_length + 64);
    for (auto _ : state) {
        size_t n = quote_into_buffer(out.data(), out.size(), name.c_str());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(name_length));
}

int main(int argc, char **argv)
{
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        fprintf(stderr, "quote_bench: no C.UTF-8 locale\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("quote/ascii_128KiB", QuoteName, 'a')
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("quote/xff_128KiB", QuoteName, '\xff')
        ->Unit(benchmark::kMicrosecond);
    MeanReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ascii = reporter.mean("quote/ascii_128KiB");
    double xff = reporter.mean("quote/xff_128KiB");
    if (ascii > 0 && xff > 0)
        printf("\nTime ratio \\xff / ASCII: %.2f\n", xff / ascii);
    benchmark::Shutdown();
    return 0;
}
