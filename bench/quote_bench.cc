// Quoting a long name under C.UTF-8: bytes that are not characters (0xFF,
// each escaped) against plain ASCII of the same length, and their ratio.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// Keeps each name's mean time per iteration over all repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::pair<double, double>> totals;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                auto &[seconds, iterations] =
                    totals[run.run_name.function_name];
                seconds += run.real_accumulated_time;
                iterations += double(run.iterations);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    double mean(const std::string &name)
    {
        auto found = totals.find(name);
        if (found == totals.end() || found->second.second == 0)
            return 0;
        return found->second.first / found->second.second;
    }
};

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
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ascii = reporter.mean("quote/ascii_128KiB");
    double xff = reporter.mean("quote/xff_128KiB");
    if (ascii > 0 && xff > 0)
        printf("\nTime ratio \\xff / ASCII: %.2f\n", xff / ascii);
    benchmark::Shutdown();
    return 0;
}
