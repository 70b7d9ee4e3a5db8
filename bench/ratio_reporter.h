#pragma once

// The reporter every benchmark program prints through: the usual table, then each figure as a
// ratio against its reference measured in the same run, as the minimum, median and maximum
// over the run's repetitions (three unless the command line says otherwise).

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

// The spread of one figure over the repetitions.
struct Spread {
  double min = 0.0;
  double median = 0.0;
  double max = 0.0;
  size_t count = 0;
};

// The minimum, median and maximum of the values; all zero for none. The median of an even
// count is the mean of the middle two.
Spread spread_of(std::vector<double> values);
// The ratios of the repetitions taken pairwise (the first measured over the first reference,
// and so on, as far as both go).
std::vector<double> pairwise_ratios(const std::vector<double>& measured,
                                    const std::vector<double>& reference);

// Prints the usual table, then every ratio whose two benchmarks ran, then the program's own
// details (which may read the times).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using Details = std::function<void(const RatioReporter&)>;
  explicit RatioReporter(std::vector<Ratio> ratios, Details details = {});

  // Seconds of real time per iteration of the named benchmark (its name without arguments when
  // it has none, else with them, as "BM_Name/1000"), the median over its repetitions, when it
  // ran without error.
  std::optional<double> seconds(const std::string& name) const;
  // The same for each repetition, in the order they ran.
  std::vector<double> samples(const std::string& name) const;

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // "measured / reference = median (min A, max B, N runs)", padded to the given widths.
  static std::string ratio_line(const Ratio& ratio, const Spread& spread, size_t left,
                                size_t right);

 private:
  std::vector<Ratio> ratios_;
  Details details_;
  std::map<std::string, std::vector<double>> seconds_;
};

// Runs the benchmarks the command line selects through a RatioReporter, each three times unless
// the command line gives --benchmark_repetitions.
void run_with_ratios(int* argc, char** argv, std::vector<Ratio> ratios,
                     RatioReporter::Details details = {});

}  // namespace bench
