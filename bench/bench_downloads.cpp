// One 256 MiB model file from a local HTTPS server: our transfer (download, flush to disk,
// SHA-256, install) against curl writing the same address to a file followed by sha256sum, in
// the same run. The figure that counts is the ratio reference time / ours (target: 0.9 or
// more); the program prints it after the table, with the progress messages per GiB.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sha256.h"
#include "downloads/download_client.h"
#include "downloads/download_rules.h"
#include "downloads/model_file_download.h"
#include "fakes/https_server.h"
#include "fakes/recording_app.h"
#include "ratio_reporter.h"
#include "support/temp_folders.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = std::size_t{256} << 20;

struct Setup {
  brivane::testing::TempHome home;
  brivane::testing::HttpsServer server;
  std::shared_ptr<brivane::AppState> state;
  std::string digest;
  fs::path dir;

  Setup() {
    std::string bytes(kSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&bytes[i], &x, 8);
    }
    digest = brivane::sha256_hex(bytes);
    server.serve("/model.bin", std::move(bytes));
    state = brivane::create_app_state().value();
    dir = home.root() / "out";
    fs::create_directories(dir);
  }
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
  file.url = s.server.url("/model.bin");
  file.destination = s.dir / "model.bin";
  file.sha256 = s.digest;
  file.size = file.total = kSize;
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file.destination);
    brivane::testing::RecordingApp app;
    std::atomic<bool> cancel{false};
    state.ResumeTiming();
    auto client = brivane::build_download_client({s.server.ca_file(), std::chrono::seconds(60)});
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
  const std::string command = "curl --silent --show-error --fail --cacert '" +
                              s.server.ca_file().string() + "' -o '" + out.string() + "' '" +
                              s.server.url("/model.bin") + "' && sha256sum '" + out.string() +
                              "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
  }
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
