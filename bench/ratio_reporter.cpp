#include "ratio_reporter.h"

#include <algorithm>
#include <cstdio>

namespace bench {

RatioReporter::RatioReporter(std::vector<Ratio> ratios, Details details)
    : ratios_(std::move(ratios)), details_(std::move(details)) {}

std::optional<double> RatioReporter::seconds(const std::string& name) const {
  auto found = seconds_.find(name);
  if (found == seconds_.end()) return std::nullopt;
  return found->second;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
    seconds_[run.run_name.function_name] =
        run.real_accumulated_time / static_cast<double>(run.iterations);
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  size_t left = 0, right = 0;
  for (const Ratio& r : ratios_) {
    left = std::max(left, r.measured.size());
    right = std::max(right, r.reference.size());
  }
  for (const Ratio& r : ratios_) {
    auto a = seconds(r.measured);
    auto b = seconds(r.reference);
    if (!a || !b) continue;
    std::printf("%-*s / %-*s = %.*f\n", static_cast<int>(left), r.measured.c_str(),
                static_cast<int>(right), r.reference.c_str(), r.digits, *a / *b);
  }
  if (details_) details_(*this);
  std::fflush(stdout);
}

void run_with_ratios(int* argc, char** argv, std::vector<Ratio> ratios,
                     RatioReporter::Details details) {
  benchmark::Initialize(argc, argv);
  RatioReporter reporter(std::move(ratios), std::move(details));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace bench
