// One 256 MiB update file from a local HTTPS server: download_update_file (download, flush,
// SHA-256 and Minisign verification, rename, one "update-status" per chunk through the real
// publishing path) against curl writing the same address to a file followed by `minisign -Vm`
// and sha256sum, in the same run. The figure that counts is our time over the reference's
// (target: at most 1.3); the program prints it after the table, with the number of
// "update-status" events one download published.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "fakes/https_server.h"
#include "platform/files.h"
#include "ratio_reporter.h"
#include "support/temp_folders.h"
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

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The served file, and a Minisign key pair and signature made by the minisign tool.
struct Setup {
  brivane::testing::TempHome home;
  brivane::testing::HttpsServer server;
  std::shared_ptr<brivane::AppState> state;
  fs::path keys;
  fs::path dir;
  brivane::DownloadFile file;
  std::string public_key;
  bool ready = false;

  Setup() {
    std::string bytes(kSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&bytes[i], &x, 8);
    }
    keys = home.root() / "keys";
    dir = home.root() / "updates";
    fs::create_directories(keys);
    fs::create_directories(dir);
    const fs::path signed_copy = keys / "application.update";
    if (!brivane::platform::write_file_flushed(
            signed_copy, [&](brivane::platform::FileSink& out) { return out.write(bytes); }))
      return;
    if (run("minisign -G -W -f -p " + quoted(keys / "key.pub") + " -s " + quoted(keys / "key.sec") +
            " >/dev/null") != 0 ||
        run("minisign -S -s " + quoted(keys / "key.sec") + " -m " + quoted(signed_copy) +
            " >/dev/null") != 0)
      return;
    auto pub = brivane::platform::read_file(keys / "key.pub");
    auto sig = brivane::platform::read_file(keys / "application.update.minisig");
    if (!pub || !sig) return;
    public_key = brivane::base64_encode(*pub);
    file = {"application.update", server.url("/application.update"), kSize,
            brivane::sha256_hex(bytes), brivane::base64_encode(*sig)};
    server.serve("/application.update", std::move(bytes));
    auto created = brivane::create_app_state();
    if (!created) return;
    state = *created;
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
  source.extra_ca_file = s.server.ca_file();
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
  const std::string command =
      "curl --silent --show-error --fail --cacert " + quoted(s.server.ca_file()) + " -o " +
      quoted(out) + " '" + s.file.url + "' && minisign -Vm " + quoted(out) + " -p " +
      quoted(s.keys / "key.pub") + " >/dev/null && sha256sum " + quoted(out) + " >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    if (run(command) != 0) state.SkipWithError("curl, minisign or sha256sum failed");
  }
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
