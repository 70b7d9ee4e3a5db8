// One 256 MiB model file from a local HTTPS server: our transfer (download, flush to disk,
// SHA-256, install) against curl writing the same address to a file followed by sha256sum, in
// the same run. The figure that counts is the ratio reference time / ours (target: 0.9 or
// more); the program prints it after the table, with the progress messages per GiB.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "downloads/download_client.h"
#include "downloads/download_rules.h"
#include "downloads/model_file_download.h"
#include "fakes/recording_app.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = std::size_t{256} << 20;

struct Setup {
  bench::LoopbackFile served{"/model.bin", bench::incompressible_bytes(kSize)};
  std::shared_ptr<brivane::AppState> state = bench::fresh_app_state();
  fs::path dir = bench::bench_home() / "out";

  Setup() { fs::create_directories(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

double progress_per_gib = 0;

void BM_FetchModelFile(benchmark::State& state) {
  Setup& s = setup();
  brivane::ModelFileTransfer file;
  file.model_id = "bench";
  file.url = s.served.url();
  file.destination = s.dir / "model.bin";
  file.sha256 = s.served.sha256();
  file.size = file.total = kSize;
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file.destination);
    brivane::testing::RecordingApp app;
    std::atomic<bool> cancel{false};
    state.ResumeTiming();
    auto client = brivane::build_download_client(
        {s.served.ca_file(), std::chrono::seconds(60), s.state->closing});
    auto done = brivane::download_model_file(file, client.value(), *s.state, app, cancel);
    if (!done) state.SkipWithError(brivane::format_app_error(done.error()).c_str());
    state.PauseTiming();
    for (const auto& r : app.records())
      if (r.value("event", "") == "worker-message" && r["payload"]["type"] == "download-progress")
        ++messages;
    state.ResumeTiming();
  }
  progress_per_gib = static_cast<double>(messages) / static_cast<double>(state.iterations()) *
                     static_cast<double>(std::size_t{1} << 30) / kSize;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlAndSha256sum(benchmark::State& state) {
  Setup& s = setup();
  const fs::path out = s.dir / "curl.bin";
  bench::time_shell_command(
      state, out,
      s.served.curl_into(out) + " && sha256sum " + bench::shell_quoted(out) + " >/dev/null",
      "curl or sha256sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FetchModelFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv, {{"BM_CurlAndSha256sum", "BM_FetchModelFile"}},
                         [](const bench::RatioReporter& times) {
                           if (times.seconds("BM_FetchModelFile"))
                             std::printf("progress messages per GiB = %.1f\n", progress_per_gib);
                         });
}
