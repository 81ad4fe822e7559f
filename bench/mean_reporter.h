// A console reporter that also keeps each benchmark's mean time per
// iteration over its repetitions, for ratios printed after the table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Only the runs themselves count: with --benchmark_repetitions the reporter
// also gets the mean, median, stddev and cv rows, whose names share the
// benchmark's prefix.
class MeanReporter : public benchmark::ConsoleReporter {
  public:
    explicit MeanReporter(OutputOptions options = OO_Defaults)
        : ConsoleReporter(options)
    {
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                run.iterations > 0) {
                Total &t = totals[run.run_name.function_name];
                t.seconds += run.real_accumulated_time;
                t.iterations += static_cast<double>(run.iterations);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // Mean seconds per iteration of the benchmark registered as NAME, or 0
    // when it did not run.
    double mean(const std::string &name) const
    {
        auto found = totals.find(name);
        if (found == totals.end())
            return 0;
        return found->second.seconds / found->second.iterations;
    }

  private:
    struct Total {
        double seconds = 0, iterations = 0;
    };
    std::map<std::string, Total> totals;
};
