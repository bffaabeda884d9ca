#pragma once
// Benchmarks here print ratios against a baseline measured in the same run, so the reporter
// remembers each benchmark's real time per iteration for printing after the runs. A benchmark
// run several times (Repetitions) counts by the median of its runs: on a machine shared with
// other work one run is not a measurement.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        std::vector<double>& samples = samples_[run.run_name.function_name];
        samples.push_back(run.GetAdjustedRealTime());
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t middle = sorted.size() / 2;
        times_[run.run_name.function_name] =
            sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> times_;
};

}  // namespace kestrune::bench
