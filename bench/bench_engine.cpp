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
#include "bench_support.h"
#include "engine/engine_client.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace bench {

using namespace brivane;

constexpr long kLines = 200000;

// What the stand-in engine writes in flood mode: `kind` "progress" (one job's progress, which
// the throttle thins) or "status" (status messages, which all reach the router and the page).
const std::string& engine_output(const std::string& kind) {
  static std::map<std::string, std::string> captured;
  auto& bytes = captured[kind];
  if (!bytes.empty()) return bytes;
  brivane::testing::ScopedEnv env;
  env.set("BRIVANE_FAKE_ENGINE_MODE", "flood");
  env.set("BRIVANE_FAKE_ENGINE_FLOOD_LINES", std::to_string(kLines));
  env.set("BRIVANE_FAKE_ENGINE_FLOOD_KIND", kind);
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

AppState& app_state() {
  static std::shared_ptr<AppState> state = [] {
    auto fresh = fresh_app_state();
    // The flood is the progress of the job the engine holds, which is all the router applies.
    (**lock_state(fresh->engine_handles.active_job)).job_id = "flood";
    return fresh;
  }();
  return *state;
}

void raw(benchmark::State& state, const std::string& kind) {
  const std::string& bytes = engine_output(kind);
  for (auto _ : state) benchmark::DoNotOptimize(count_lines_through_pipe(bytes));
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

// The line rates of each stream; its ratio is the raw time over the reader's.
void print_rates(const RatioReporter& times) {
  struct Stream {
    const char* kind;
    const char* reader;
    const char* raw;
  };
  for (const Stream& s : {Stream{"progress", "BM_ReaderProgress", "BM_RawProgress"},
                          Stream{"status", "BM_ReaderStatus", "BM_RawStatus"}}) {
    auto reader = times.seconds(s.reader);
    auto raw = times.seconds(s.raw);
    if (!reader || !raw) continue;
    std::printf("%-8s %zu bytes, %ld lines: reader %.2f M lines/s, raw %.2f M lines/s\n", s.kind,
                engine_output(s.kind).size(), kLines, kLines / *reader / 1e6, kLines / *raw / 1e6);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  bench::run_with_ratios(
      &argc, argv, {{"BM_RawProgress", "BM_ReaderProgress"}, {"BM_RawStatus", "BM_ReaderStatus"}},
      bench::print_rates);
}
