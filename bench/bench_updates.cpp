// One 256 MiB update file from a local HTTPS server: download_update_file (download, flush,
// SHA-256 and Minisign verification, rename, one "update-status" per chunk through the real
// publishing path) against curl writing the same address to a file followed by `minisign -Vm`
// and sha256sum, in the same run. The figure that counts is our time over the reference's
// (target: at most 1.3); the program prints it after the table, with the number of
// "update-status" events one download published.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "bench_support.h"
#include "platform/files.h"
#include "ratio_reporter.h"
#include "updates/update_file_download.h"
#include "updates/update_service.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = std::size_t{256} << 20;

// Counts the events instead of sending them anywhere.
class CountingSink final : public brivane::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override { ++count; }
  void emit_text(std::string_view, std::string_view) override { ++count; }
  std::size_t count = 0;
};

int run(const std::string& command) {
  return std::system(command.c_str());
}

// The served file, and a Minisign key pair and signature made by the minisign tool.
struct Setup {
  std::unique_ptr<bench::LoopbackFile> served;
  std::shared_ptr<brivane::AppState> state;
  fs::path keys;
  fs::path dir;
  brivane::DownloadFile file;
  std::string public_key;
  bool ready = false;

  Setup() {
    std::string bytes = bench::incompressible_bytes(kSize);
    keys = bench::bench_home() / "keys";
    dir = bench::bench_home() / "updates";
    fs::create_directories(keys);
    fs::create_directories(dir);
    const fs::path signed_copy = keys / "application.update";
    if (!brivane::platform::write_file_flushed(
            signed_copy, [&](brivane::platform::FileSink& out) { return out.write(bytes); }))
      return;
    if (run("minisign -G -W -f -p " + bench::shell_quoted(keys / "key.pub") + " -s " +
            bench::shell_quoted(keys / "key.sec") + " >/dev/null") != 0 ||
        run("minisign -S -s " + bench::shell_quoted(keys / "key.sec") + " -m " +
            bench::shell_quoted(signed_copy) + " >/dev/null") != 0)
      return;
    auto pub = brivane::platform::read_file(keys / "key.pub");
    auto sig = brivane::platform::read_file(keys / "application.update.minisig");
    if (!pub || !sig) return;
    public_key = brivane::base64_encode(*pub);
    served = std::make_unique<bench::LoopbackFile>("/application.update", std::move(bytes));
    file = {"application.update", served->url(), kSize, served->sha256(),
            brivane::base64_encode(*sig)};
    state = bench::fresh_app_state();
    ready = true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::size_t events_per_download = 0;

void BM_DownloadUpdateFile(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the fixture could not be made (minisign missing?)");
    return;
  }
  brivane::UpdateFileSource source;
  source.extra_ca_file = s.served->ca_file();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(s.dir / s.file.name);
    CountingSink sink;
    brivane::UpdateStatus working;
    working.size = kSize;
    std::atomic<bool> cancel{false};
    state.ResumeTiming();
    auto done = brivane::download_update_file(
        s.dir, s.file, s.public_key, cancel,
        [&](std::uint64_t n) { brivane::add_update_progress(*s.state, sink, working, n); }, source);
    if (!done) state.SkipWithError(brivane::format_app_error(done.error()).c_str());
    events_per_download = sink.count;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlMinisignSha256sum(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) {
    state.SkipWithError("the fixture could not be made (minisign missing?)");
    return;
  }
  // The signature file beside the download, as minisign -V looks for it.
  const fs::path out = s.dir / "curl.update";
  fs::copy_file(s.keys / "application.update.minisig", s.dir / "curl.update.minisig",
                fs::copy_options::overwrite_existing);
  bench::time_shell_command(
      state, out,
      s.served->curl_into(out) + " && minisign -Vm " + bench::shell_quoted(out) + " -p " +
          bench::shell_quoted(s.keys / "key.pub") + " >/dev/null && sha256sum " +
          bench::shell_quoted(out) + " >/dev/null",
      "curl, minisign or sha256sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_CurlMinisignSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadUpdateFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv, {{"BM_DownloadUpdateFile", "BM_CurlMinisignSha256sum"}},
                         [](const bench::RatioReporter& times) {
                           if (times.seconds("BM_DownloadUpdateFile"))
                             std::printf("update-status events per download = %zu\n",
                                         events_per_download);
                         });
}
