#pragma once

// The reporter every benchmark program prints through: the usual table, then each figure as a
// ratio against its reference measured in the same run.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// One figure: the real time of an iteration of `measured` over that of `reference`. A rate
// ratio (ours per second over the reference's) is the reference's time over ours.
struct Ratio {
  std::string measured;
  std::string reference;
  int digits = 3;
};

// Prints the usual table, then every ratio whose two benchmarks ran, then the program's own
// details (which may read the times).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Details = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(std::vector<Ratio> ratios, Details details = {});

  // Seconds of real time per iteration of the named benchmark, when it ran without error.
  std::optional<double> seconds(const std::string& name) const;

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<Ratio> ratios_;
  Details details_;
  std::map<std::string, double> seconds_;
};

// Runs the benchmarks the command line selects through a RatioReporter.
void run_with_ratios(int* argc, char** argv, std::vector<Ratio> ratios,
                     RatioReporter::Details details = {});

}  // namespace bench
