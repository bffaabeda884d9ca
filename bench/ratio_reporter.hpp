#pragma once
// Benchmarks here print ratios against a baseline measured in the same run, so the reporter
// remembers each benchmark's real time per iteration for printing after the runs.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace kestrune::bench
