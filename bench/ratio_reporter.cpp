/*
 * Collects the time per iteration while benchmarks run and turns it into ratio lines at the end.
 * run_with_ratios prepares the arguments and hands the library a reporter; the library calls
 * ReportRuns as results arrive, which files samples by benchmark name in seconds_, and Finalize
 * after the last. Finalize pairs the samples by repetition, summarises and prints them, then calls
 * the details callback, which therefore sees complete data.
 */
#include "ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace bench {

Spread spread_of(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  // For 1, 2, 3, 4 mid is 2 and the median is (2 + 3) / 2 = 2.5; for three values mid is 1, the
  // middle one.
  const size_t mid = values.size() / 2;
  s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return s;
}

std::vector<double> pairwise_ratios(const std::vector<double>& measured,
                                    const std::vector<double>& reference) {
  std::vector<double> out;
  // A pair whose reference is zero is left out instead of divided, so the result can be shorter
  // than both inputs.
  for (size_t i = 0; i < std::min(measured.size(), reference.size()); ++i)
    if (reference[i] > 0) out.push_back(measured[i] / reference[i]);
  return out;
}

RatioReporter::RatioReporter(std::vector<Ratio> ratios, Details details)
    : ratios_(std::move(ratios)), details_(std::move(details)) {}

std::optional<double> RatioReporter::seconds(const std::string& name) const {
  auto found = seconds_.find(name);
  if (found == seconds_.end() || found->second.empty()) return std::nullopt;
  return spread_of(found->second).median;
}

std::vector<double> RatioReporter::samples(const std::string& name) const {
  auto found = seconds_.find(name);
  return found == seconds_.end() ? std::vector<double>{} : found->second;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // Aggregate rows (mean, median, deviation) would count as extra samples, and zero iterations
    // would divide by zero below. Such runs still reach the console table.
    if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
    // The arguments tell "BM_Snapshot/1000" from "BM_Snapshot/10000"; the run's other
    // decorations (repeats, iterations, real or manual time) do not name a benchmark.
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    // The accumulated time is in seconds whatever unit the table shows: 2 s over 1000 iterations
    // files 0.002. Repetitions append in the order they arrive, which the pairing in Finalize
    // relies on.
    seconds_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
  }
  ConsoleReporter::ReportRuns(runs);
}

std::string RatioReporter::ratio_line(const Ratio& ratio, const Spread& s, size_t left,
                                      size_t right) {
  char line[512];
  if (s.count <= 1) {
    std::snprintf(line, sizeof line, "%-*s / %-*s = %.*f", static_cast<int>(left),
                  ratio.measured.c_str(), static_cast<int>(right), ratio.reference.c_str(),
                  ratio.digits, s.median);
  } else {
    std::snprintf(line, sizeof line, "%-*s / %-*s = %.*f (min %.*f, max %.*f, %zu runs)",
                  static_cast<int>(left), ratio.measured.c_str(), static_cast<int>(right),
                  ratio.reference.c_str(), ratio.digits, s.median, ratio.digits, s.min,
                  ratio.digits, s.max, s.count);
  }
  return line;
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  // Widths are taken over all ratios first, even those skipped below for lack of samples, so that
  // the columns line up.
  size_t left = 0, right = 0;
  for (const Ratio& r : ratios_) {
    left = std::max(left, r.measured.size());
    right = std::max(right, r.reference.size());
  }
  for (const Ratio& r : ratios_) {
    const auto ratios = pairwise_ratios(samples(r.measured), samples(r.reference));
    if (ratios.empty()) continue;
    std::printf("%s\n", ratio_line(r, spread_of(ratios), left, right).c_str());
  }
  if (details_) details_(*this);
  std::fflush(stdout);
}

void run_with_ratios(int* argc, char** argv, std::vector<Ratio> ratios,
                     RatioReporter::Details details) {
  // Three repetitions by default, so that every figure comes with its spread.
  std::vector<char*> args(argv, argv + *argc);
  const bool repetitions_given = std::any_of(args.begin(), args.end(), [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_repetitions");
  });
  static char three[] = "--benchmark_repetitions=3";
  // Position 0 is the program's name, so the default goes right after it.
  if (!repetitions_given) args.insert(args.begin() + (args.empty() ? 0 : 1), three);
  int count = static_cast<int>(args.size());
  // Added after the count is taken, so the closing null is not counted as an argument.
  args.push_back(nullptr);
  // Initialize removes the flags it knows from this copy; the caller's argc and argv stay as they
  // were.
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter(std::move(ratios), std::move(details));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace bench
