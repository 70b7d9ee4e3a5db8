// The snapshot the page asks for after every change: build_snapshot and its JSON text with a
// thousand media items carrying 100 KB preview data URLs and three hundred jobs, against one
// memcpy of the same number of bytes in the same run. The ratio of the two is the figure.
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/snapshot.h"
#include "bench_support.h"
#include "platform/memory.h"

namespace {

struct Fixture {
  std::shared_ptr<brivane::AppState> state = bench::fresh_app_state();
  size_t snapshot_bytes = 0;

  Fixture() {
    auto db = brivane::lock_state(state->database).value();
    brivane::WorkQueue& queue = *db;
    (void)queue.db().execute("BEGIN");
    const std::string preview = "data:image/jpeg;base64," + std::string(100 * 1024, 'Q');
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "media-" + std::to_string(i);
      const std::string path = "/photos/img-" + std::to_string(i) + ".png";
      (void)brivane::insert_media(queue, id, path, "img.png", "image");
      brivane::ProbeResult probe;
      probe.kind = "image";
      probe.width = 4000;
      probe.height = 3000;
      probe.preview_data_url = preview;
      (void)brivane::store_probe_result(queue, path, probe);
      if (i < 300) {
        (void)brivane::insert_queued_job(queue, "job-" + std::to_string(i), id,
                                         R"({"type":"job_request","data":{}})");
      }
    }
    (void)queue.db().execute("COMMIT");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SnapshotAsJson(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto snapshot = brivane::build_snapshot(*f.state);
    std::string text = brivane::json::to_json(*snapshot);
    f.snapshot_bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}

// The two halves, to see where the time goes.
void BM_BuildOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(brivane::build_snapshot(*f.state));
}
void BM_WriteOnly(benchmark::State& state) {
  auto& f = fixture();
  auto snapshot = brivane::build_snapshot(*f.state).value();
  for (auto _ : state) benchmark::DoNotOptimize(brivane::json::to_json(snapshot));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  auto& f = fixture();
  if (f.snapshot_bytes == 0)
    f.snapshot_bytes = brivane::json::to_json(*brivane::build_snapshot(*f.state)).size();
  std::string source(f.snapshot_bytes, 'x');
  std::string target(f.snapshot_bytes, '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.snapshot_bytes));
}

BENCHMARK(BM_SnapshotAsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As the program does at start.
  brivane::platform::keep_large_buffers_in_heap();
  bench::run_with_ratios(&argc, argv, {{"BM_SnapshotAsJson", "BM_MemcpySameBytes", 1}});
}
