#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel::bench {

// A console reporter that also keeps each benchmark's time per iteration, so that a benchmark
// program can print how two of its runs compare.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations > 0) {
                nanosecondsPerIteration_[run.benchmark_name()] =
                    run.GetAdjustedRealTime() *
                    benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per iteration of `numerator` over that of `denominator`, if both ran.
    std::optional<double> ratio(const std::string& numerator,
                                const std::string& denominator) const {
        const auto a = nanosecondsPerIteration_.find(numerator);
        const auto b = nanosecondsPerIteration_.find(denominator);
        if (a == nanosecondsPerIteration_.end() || b == nanosecondsPerIteration_.end()) {
            return std::nullopt;
        }
        return a->second / b->second;
    }

    // Prints "<numerator> / <denominator> = ratio" for two benchmarks that ran.
    void printRatio(const std::string& numerator, const std::string& denominator) const {
        if (const std::optional<double> value = ratio(numerator, denominator)) {
            std::printf("time ratio %s / %s = %.3f\n", numerator.c_str(), denominator.c_str(),
                        *value);
        }
    }

private:
    std::map<std::string, double> nanosecondsPerIteration_;
};

// Runs every registered benchmark with a RatioReporter and prints the ratio of the two named.
inline int runAndPrintRatio(int argc, char** argv, const std::string& numerator,
                            const std::string& denominator) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio(numerator, denominator);
    benchmark::Shutdown();
    return 0;
}

} // namespace varnel::bench
