// Engine output through the standard-output reader (line splitting, envelope parsing, the
// generation check, the throttle and the router) against the same bytes read raw from a pipe in
// the same run. The bytes are what the stand-in engine writes in its flood mode, captured once
// and then replayed into a pipe by a writer thread, so that the engine's own speed does not set
// the pace of either side. The figures that count are the ratios printed at the end (reader
// rate / raw rate).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/app_state.h"
#include "engine/engine_client.h"
#include "platform/process.h"

namespace bench {

using namespace brivane;

constexpr long kLines = 200000;

// An application handle that only counts what it is asked to do.
class CountingApp : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override { ++events; }
  void emit_text(std::string_view, std::string_view) override { ++events; }
  void set_menu(const nlohmann::json&) override {}
  Status open(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void focus_main_window() override {}
  void exit(int) override {}
  std::atomic<long> events{0};
};

// What the stand-in engine writes in flood mode: `kind` "progress" (one job's progress, which
// the throttle thins) or "status" (status messages, which all reach the router and the page).
const std::string& engine_output(const std::string& kind) {
  static std::map<std::string, std::string> captured;
  auto& bytes = captured[kind];
  if (!bytes.empty()) return bytes;
  setenv("BRIVANE_FAKE_ENGINE_MODE", "flood", 1);
  setenv("BRIVANE_FAKE_ENGINE_FLOOD_LINES", std::to_string(kLines).c_str(), 1);
  setenv("BRIVANE_FAKE_ENGINE_FLOOD_KIND", kind.c_str(), 1);
  platform::SpawnOptions options;
  options.program = std::string(BRIVANE_BINARY_DIR) + "/bin/fake-engine";
  options.stdin_mode = platform::Stdio::Null;
  options.stderr_mode = platform::Stdio::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) std::abort();
  auto read = child->take_stdout()->read_to_end();
  (void)child->wait();
  if (!read) std::abort();
  bytes = std::move(*read);
  return bytes;
}

// A pipe whose other end a thread fills with `bytes` and then closes.
struct Replay {
  explicit Replay(const std::string& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = platform::UniqueFd(fds[0]);
    writer = std::thread([fd = fds[1], &bytes] {
      platform::PipeWriter out{platform::UniqueFd(fd)};
      (void)out.write_all(bytes);
    });
  }
  ~Replay() { writer.join(); }
  platform::UniqueFd read_end;
  std::thread writer;
};

AppState& app_state() {
  static std::shared_ptr<AppState> state = [] {
    char folder[] = "/tmp/brivane-bench-engine-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("HOME", folder, 1);
    setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
    auto created = create_app_state();
    if (!created) std::abort();
    return *created;
  }();
  return *state;
}

void raw(benchmark::State& state, const std::string& kind) {
  const std::string& bytes = engine_output(kind);
  for (auto _ : state) {
    Replay replay(bytes);
    platform::PipeReader in(std::move(replay.read_end));
    long lines = 0;
    char buffer[kEngineReadBuffer];
    for (;;) {
      auto n = in.read(buffer);
      if (!n || *n == 0) break;
      for (const char* p = buffer;
           (p = static_cast<const char*>(std::memchr(p, '\n', buffer + *n - p))); ++p)
        ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void reader(benchmark::State& state, const std::string& kind) {
  const std::string& bytes = engine_output(kind);
  AppState& app_state_ref = app_state();
  CountingApp app;
  for (auto _ : state) {
    Replay replay(bytes);
    worker_stdout_reader(app_state_ref, app, platform::PipeReader(std::move(replay.read_end)),
                         app_state_ref.engine_handles.worker_generation);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["events"] =
      static_cast<double>(app.events) / static_cast<double>(state.iterations());
}

void BM_RawProgress(benchmark::State& s) {
  raw(s, "progress");
}
void BM_ReaderProgress(benchmark::State& s) {
  reader(s, "progress");
}
void BM_RawStatus(benchmark::State& s) {
  raw(s, "status");
}
void BM_ReaderStatus(benchmark::State& s) {
  reader(s, "status");
}

BENCHMARK(BM_RawProgress)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReaderProgress)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawStatus)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReaderStatus)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Prints the usual table, then each reader's line rate as a share of the raw rate of this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* raw_name, const char* kind) {
      auto a = times_.find(ours);
      auto b = times_.find(raw_name);
      if (a == times_.end() || b == times_.end()) return;
      const std::string& bytes = engine_output(kind);
      std::printf(
          "%-8s %zu bytes, %ld lines: reader %.2f M lines/s, raw %.2f M lines/s, ratio %.3f\n",
          kind, bytes.size(), kLines, kLines / a->second / 1000.0, kLines / b->second / 1000.0,
          b->second / a->second);
    };
    ratio("BM_ReaderProgress", "BM_RawProgress", "progress");
    ratio("BM_ReaderStatus", "BM_RawStatus", "status");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
