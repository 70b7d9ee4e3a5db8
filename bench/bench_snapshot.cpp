// The snapshot the page asks for at start ("bootstrap") and after every change ("get_snapshot"),
// through the command table, at two library sizes: 1,000 media items with 100 KB preview data
// URLs and 300 jobs, and 10,000 items with 10 KB previews and 1,000 jobs (each about a 100 MB
// answer).
//
// Warm: the answer again in a process that has answered it before, against one memcpy of the
// same number of bytes in the same run. First in a process: a fresh process (this program run
// as a child) opens the state on the seeded data folder and answers its first "bootstrap"; the
// answer alone is timed, against the same memcpy, against one memcpy into a new buffer in a fresh
// process (which pays for its new pages as the first answer does), and against the same first
// answer on an empty store. The child also reports its peak memory during the answer over the
// answer's size.
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/snapshot.h"
#include "bench_support.h"
#include "commands/dispatcher.h"
#include "platform/memory.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Shape {
  int items;
  size_t preview_bytes;
  int jobs;
};

// By item count; 0 is the empty store.
const std::map<int, Shape> kShapes = {
    {0, {0, 0, 0}}, {1000, {1000, 100 * 1024, 300}}, {10000, {10000, 10 * 1024, 1000}}};

// A seeded data folder per shape, made once and owned by no process between benchmarks.
struct Store {
  fs::path data_home;  // XDG_DATA_HOME for the state
  size_t answer_bytes = 0;
};

std::shared_ptr<brivane::AppState> open_state(const Store& store) {
  brivane::testing::ScopedEnv env("XDG_DATA_HOME", store.data_home.string());
  auto created = brivane::create_app_state();
  if (!created) bench::give_up(brivane::format_app_error(created.error()));
  return *created;
}

// Built once, as the program builds it at start.
const brivane::CommandTable& commands() {
  static const brivane::CommandTable table = brivane::build_command_table();
  return table;
}

brivane::CommandAnswer bootstrap(brivane::AppState& state) {
  bench::CountingApp app;
  brivane::CommandContext context{&state, app};
  auto answer = commands().dispatch(context, "bootstrap", nlohmann::json::object());
  if (!answer.ok) bench::give_up("bootstrap failed: " + answer.json);
  return answer;
}

const Store& store(int items) {
  static std::map<int, Store> stores;
  if (auto found = stores.find(items); found != stores.end()) return found->second;
  const Shape& shape = kShapes.at(items);
  Store made;
  made.data_home = bench::bench_home() / ("data-" + std::to_string(items));
  {
    auto state = open_state(made);
    auto db = brivane::lock_state(state->database).value();
    brivane::WorkQueue& queue = *db;
    (void)queue.db().execute("BEGIN");
    const std::string preview = "data:image/jpeg;base64," + std::string(shape.preview_bytes, 'Q');
    for (int i = 0; i < shape.items; ++i) {
      const std::string id = "media-" + std::to_string(i);
      const std::string path = "/photos/img-" + std::to_string(i) + ".png";
      (void)brivane::insert_media(queue, id, path, "img.png", "image");
      brivane::ProbeResult probe;
      probe.kind = "image";
      probe.width = 4000;
      probe.height = 3000;
      probe.preview_data_url = preview;
      (void)brivane::store_probe_result(queue, path, probe);
      if (i < shape.jobs) {
        (void)brivane::insert_queued_job(queue, "job-" + std::to_string(i), id,
                                         R"({"type":"job_request","data":{}})");
      }
    }
    (void)queue.db().execute("COMMIT");
  }
  {
    auto state = open_state(made);
    made.answer_bytes = bootstrap(*state).json.size();
  }
  return stores.emplace(items, made).first->second;
}

// --- The child: one first answer in a fresh process ---

size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field))
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

// Prints "seconds answer_bytes peak_bytes" for the first bootstrap after the state opened.
int first_answer_child() {
  auto state = brivane::create_app_state();
  if (!state) bench::give_up(brivane::format_app_error(state.error()));
  (void)commands();
  // The peak resident size from here on ("5" resets the high-water mark to the current size).
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t before_kib = status_kib("VmRSS:");
  const auto start = Clock::now();
  auto answer = bootstrap(**state);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t peak_kib = status_kib("VmHWM:");
  std::printf("%.9f %zu %zu\n", seconds, answer.json.size(), (peak_kib - before_kib) * 1024);
  return 0;
}

// Prints "seconds bytes 0" for one copy of `bytes` bytes into a new buffer in a fresh process:
// the first answer's reference, which pays for its new pages as the answer does.
int first_memcpy_child(size_t bytes) {
  const std::string source(bytes, 'x');
  const auto start = Clock::now();
  const std::string target(source);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(target.data());
  std::printf("%.9f %zu 0\n", seconds, target.size());
  return 0;
}

struct ChildFigures {
  double seconds = 0;
  size_t answer_bytes = 0;
  size_t peak_bytes = 0;
};

ChildFigures run_child(const Store& s, const std::string& mode) {
  const std::string line =
      bench::run_self(mode, "XDG_DATA_HOME=" + bench::shell_quoted(s.data_home));
  ChildFigures f;
  if (std::sscanf(line.c_str(), "%lf %zu %zu", &f.seconds, &f.answer_bytes, &f.peak_bytes) != 3)
    bench::give_up("the child failed");
  return f;
}

// Peak memory over answer size, per run, by item count.
std::map<int, std::vector<double>> g_peak_ratio;

// --- Benchmarks ---

void BM_Snapshot(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  auto app_state = open_state(store(items));
  // Warm: the first answer of this process is the other benchmark's.
  (void)bootstrap(*app_state);
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = bootstrap(*app_state);
    bytes = answer.json.size();
    benchmark::DoNotOptimize(answer.json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_FirstSnapshot(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Store& s = store(items);
  for (auto _ : state) {
    const ChildFigures f = run_child(s, "--first-answer");
    state.SetIterationTime(f.seconds);
    if (f.answer_bytes > 0)
      g_peak_ratio[items].push_back(static_cast<double>(f.peak_bytes) /
                                    static_cast<double>(f.answer_bytes));
    state.counters["peak_MB"] = static_cast<double>(f.peak_bytes) / 1e6;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.answer_bytes));
}

void BM_FirstMemcpy(benchmark::State& state) {
  const Store& s = store(static_cast<int>(state.range(0)));
  for (auto _ : state)
    state.SetIterationTime(
        run_child(s, "--first-memcpy " + std::to_string(s.answer_bytes)).seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.answer_bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = store(static_cast<int>(state.range(0))).answer_bytes;
  std::string source(bytes, 'x');
  std::string target(bytes, '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Memcpy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstMemcpy)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_FirstSnapshot)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void print_details(const bench::RatioReporter&) {
  for (const auto& [items, ratios] : g_peak_ratio) {
    if (items == 0) continue;
    const bench::Spread s = bench::spread_of(ratios);
    std::printf("first answer at %d items: peak memory / answer size = %.2f (min %.2f, max %.2f)\n",
                items, s.median, s.min, s.max);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at start.
  brivane::platform::keep_large_buffers_in_heap();
  if (argc == 2 && std::string_view(argv[1]) == "--first-answer") return first_answer_child();
  if (argc == 3 && std::string_view(argv[1]) == "--first-memcpy")
    return first_memcpy_child(std::strtoull(argv[2], nullptr, 10));
  bench::run_with_ratios(&argc, argv,
                         {{"BM_Snapshot/1000", "BM_Memcpy/1000"},
                          {"BM_Snapshot/10000", "BM_Memcpy/10000"},
                          {"BM_FirstSnapshot/1000", "BM_Memcpy/1000"},
                          {"BM_FirstSnapshot/10000", "BM_Memcpy/10000"},
                          {"BM_FirstSnapshot/1000", "BM_FirstMemcpy/1000"},
                          {"BM_FirstSnapshot/10000", "BM_FirstMemcpy/10000"},
                          {"BM_FirstSnapshot/10000", "BM_FirstSnapshot/0"}},
                         print_details);
}
