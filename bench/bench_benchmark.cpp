// The latest benchmark result at a large size: 2 devices of 3 scenes, each scene carrying a
// 300 KB data-URL preview, and a history of 10 devices of the same shape (about 11 MB).
// Ratios against references in the same run, printed at the end:
// - reading the record from its text, and from an already parsed value, against nlohmann's
//   parse of the same text;
// - writing it compact and indented against nlohmann's dump (compact, and indented by two) of
//   the same value;
// - the whole save (indented writing, flushed temporary file, kept previous copy, rename, folder
//   flush) against the platform's plain flushed replace of the same bytes.
// The first reading and writing of a process (the program run as a child that makes the record
// and the text it needs, then times one pass) is reported apart, against the first pass of the
// same reference and against the warm pass of the same work: the first pass pays for the heap's
// new pages and what is set up on first use.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "base/uuid.h"
#include "bench_support.h"
#include "benchmark/benchmark_records.h"
#include "platform/files.h"

namespace bench {

namespace fs = std::filesystem;
using namespace brivane;

std::string data_url(std::size_t bytes, char fill) {
  std::string url = "data:image/jpeg;base64,";
  url.append(bytes - url.size(), fill);
  return url;
}

BenchmarkDeviceResult device(const std::string& id, uint64_t at) {
  BenchmarkDeviceResult d;
  d.completed_at_unix = at;
  d.device = id;
  d.device_type = id == "cpu" ? "cpu" : "cuda";
  d.device_name = "Device " + id;
  d.thermal_state = "nominal";
  d.warmup_iterations = 2;
  d.peak_memory_bytes = 1u << 30;
  d.stable = true;
  d.cv_percent = 1.25;
  d.score = 12.5;
  const char* scenes[] = {"s1-classroom", "s2-gallery", "s3-gallery-encode"};
  for (int i = 0; i < 3; ++i) {
    BenchmarkSceneResult s;
    s.scene_id = scenes[i];
    s.purpose = "measured scene";
    s.input_width = 960;
    s.input_height = 540;
    s.output_width = 3840;
    s.output_height = 2160;
    s.iterations = 12;
    s.median_ms = 84.25 + i;
    s.p05_ms = 80.5;
    s.p95_ms = 91.125;
    s.cv_percent = 2.5;
    s.megapixels_per_second = 98.4;
    if (i == 2) s.encode_ms = 14.0;
    s.preview = nlohmann::json{{"device", id},
                               {"scene_id", scenes[i]},
                               {"input_data_url", data_url(60 * 1024, 'A' + i)},
                               {"output_data_url", data_url(240 * 1024, 'a' + i)}};
    d.scenes.push_back(std::move(s));
  }
  return d;
}

BenchmarkResult make_result() {
  BenchmarkResult r;
  r.workload_version = "brivane-benchmark-v2";
  r.backend = "cuda";
  r.device = "cuda:0";
  r.model_id = "span_photo_x4";
  r.model_name = "SPAN 4x NomosUni \u2014 Quick";
  r.scale = 4;
  r.input_width = 960;
  r.input_height = 540;
  r.warmup_count = 2;
  r.measured_frame_count = 6;
  r.median_inference_ms = 84.25;
  r.p95_inference_ms = 91.125;
  r.end_to_end_fps = 11.5;
  r.processed_megapixels_per_second = 95.4;
  r.total_elapsed_seconds = 41.75;
  r.peak_memory_bytes = 3u << 30;
  r.score = 95.4;
  r.device_results = {device("cpu", 1765000000), device("cuda:0", 1765000000)};
  for (int i = 0; i < 10; ++i)
    r.device_history.push_back(device("gpu" + std::to_string(i), 1765000000 - i));
  r.system_score = 95.4;
  r.cpu_score = 3.2;
  r.stable = true;
  r.cv_percent = 1.5;
  r.result_elapsed_seconds = 40.0;
  r.thermal_state = "nominal";
  r.reference_label = "laptop";
  r.reference_ratio = 2.5;
  return r;
}

const BenchmarkResult& result() {
  static const BenchmarkResult r = make_result();
  return r;
}
const std::string& text() {
  static const std::string t = benchmark_file_text(result());
  return t;
}
const nlohmann::json& value() {
  static const nlohmann::json v = nlohmann::json::parse(text());
  return v;
}
const fs::path& folder() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / ("bench-benchmark-" + new_uuid_v4());
    fs::create_directories(p);
    return p;
  }();
  return path;
}

void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
  bytes(state);
}
void BM_ReadText(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::from_json<BenchmarkResult>(text());
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  bytes(state);
}
void BM_ReadValue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::from_value<BenchmarkResult>(value());
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  bytes(state);
}
void BM_NlohmannDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(value().dump());
  bytes(state);
}
void BM_NlohmannDumpIndented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(value().dump(2));
  bytes(state);
}
void BM_WriteCompact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_json(result()));
  bytes(state);
}
void BM_WriteIndented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(benchmark_file_text(result()));
  bytes(state);
}
void BM_PlainReplace(benchmark::State& state) {
  const fs::path target = folder() / "plain.json";
  for (auto _ : state) {
    Status done = platform::replace_file(target, text());
    if (!done) state.SkipWithError(done.error().text().c_str());
  }
  bytes(state);
}
void BM_Save(benchmark::State& state) {
  const fs::path target = folder() / "zudu" / "benchmark-latest.json";
  for (auto _ : state) {
    Status done = save_benchmark_result(target, result());
    if (!done) state.SkipWithError(done.error().text().c_str());
  }
  bytes(state);
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannDumpIndented)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteIndented)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The two replaces alternate in one run, so the disk's state affects both alike.
BENCHMARK(BM_PlainReplace)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlainReplace)
    ->Name("BM_PlainReplace/again")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(BM_Save)->Name("BM_Save/again")->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One pass of the named work in a child, its fixture made first (untimed).
Pass first_pass(std::string_view name) {
  if (name == "ReadText")
    return [&t = text()] { benchmark::DoNotOptimize(json::from_json<BenchmarkResult>(t)); };
  if (name == "ReadValue")
    return [&v = value()] { benchmark::DoNotOptimize(json::from_value<BenchmarkResult>(v)); };
  if (name == "WriteCompact")
    return [&r = result()] { benchmark::DoNotOptimize(json::to_json(r)); };
  if (name == "WriteIndented")
    return [&r = result()] { benchmark::DoNotOptimize(benchmark_file_text(r)); };
  if (name == "NlohmannParse")
    return [&t = text()] { benchmark::DoNotOptimize(nlohmann::json::parse(t)); };
  if (name == "NlohmannDump") return [&v = value()] { benchmark::DoNotOptimize(v.dump()); };
  return [&v = value()] { benchmark::DoNotOptimize(v.dump(2)); };
}

// Ours and its reference, by the names after "BM_", for the first passes.
const std::vector<std::pair<std::string, std::string>> kFirstPairs = {
    {"ReadText", "NlohmannParse"},
    {"ReadValue", "NlohmannParse"},
    {"WriteCompact", "NlohmannDump"},
    {"WriteIndented", "NlohmannDumpIndented"}};

// Prints the usual table, then each of ours as a ratio of its reference in this run, then the
// first passes' ratios over their runs.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_First"))
        first_[name.substr(0, name.find('/'))].push_back(run.GetAdjustedRealTime());
      else
        times_[name] += run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nresult file: %zu bytes\n", text().size());
    auto ratio = [&](const char* label, double ours, double theirs) {
      if (ours > 0 && theirs > 0) std::printf("%-34s %.3f\n", label, ours / theirs);
    };
    auto t = [&](const char* name) {
      double sum = 0;
      for (const auto& [key, value] : times_)
        if (key.rfind(name, 0) == 0) sum += value;
      return sum;
    };
    ratio("read text / nlohmann parse", t("BM_ReadText"), t("BM_NlohmannParse"));
    ratio("read value / nlohmann parse", t("BM_ReadValue"), t("BM_NlohmannParse"));
    ratio("write compact / nlohmann dump", t("BM_WriteCompact"), t("BM_NlohmannDump/"));
    ratio("write indented / nlohmann dump(2)", t("BM_WriteIndented"), t("BM_NlohmannDumpIndented"));
    ratio("save / plain flushed replace", t("BM_Save"), t("BM_PlainReplace"));
    for (const auto& [ours, reference] : kFirstPairs) {
      const auto& first = first_["BM_First" + ours];
      const auto& first_reference = first_["BM_First" + reference];
      print_first("BM_First" + ours, "BM_First" + reference,
                  pairwise_ratios(first, first_reference));
      std::vector<double> over_warm;
      if (const double warm = t(("BM_" + ours).c_str()); warm > 0)
        for (double seconds : first) over_warm.push_back(seconds / warm);
      print_first("BM_First" + ours, "BM_" + ours, over_warm);
    }
  }

 private:
  static void print_first(const std::string& measured, const std::string& reference,
                          const std::vector<double>& ratios) {
    if (ratios.empty()) return;
    std::printf("%s\n", bench::RatioReporter::ratio_line({measured, reference, 3},
                                                         spread_of(ratios), 21, 28)
                            .c_str());
  }

  std::map<std::string, double> times_;
  std::map<std::string, std::vector<double>> first_;
};

}  // namespace bench

int main(int argc, char** argv) {
  // As in bench_json: fixed allocator thresholds, so that 10 MB buffers are not mapped afresh
  // depending on what ran before.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  if (argc == 3 && std::string_view(argv[1]) == "--first-pass")
    return bench::print_first_pass(bench::first_pass(argv[2]));
  for (const char* name : {"NlohmannParse", "ReadText", "ReadValue", "NlohmannDump",
                           "NlohmannDumpIndented", "WriteCompact", "WriteIndented"})
    bench::register_first_pass(name)->Repetitions(3);
  benchmark::Initialize(&argc, argv);
  bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(bench::folder());
  benchmark::Shutdown();
}
