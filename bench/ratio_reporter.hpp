#pragma once
// The benchmarks that compare our work with a yardstick in the same run: the usual table, and each
// benchmark's mean real time per iteration for the ratio lines printed after it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vornelith::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      auto& [total, count] = times_[run.run_name.function_name];
      total += run.real_accumulated_time / static_cast<double>(run.iterations);
      ++count;
    }
  }
  // Milliseconds; 0 when the benchmark did not run.
  double ms(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.second == 0) return 0;
    return it->second.first / it->second.second * 1000.0;
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace vornelith::bench
