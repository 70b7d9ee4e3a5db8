// Verifying a model file against its catalog size and digest: a 464 MB file (the largest image
// model's size) through file_matches_catalog, against `sha256sum` of the same file run as a
// child process in the same benchmark. The figure that matters is the ratio of the two times.
// Warm: the file in the page cache, as right after its download. Cold: the file's pages dropped
// from the cache before each pass (untimed), on both sides, as when the library is checked at
// start.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sha256.h"
#include "base/uuid.h"
#include "catalog/model_library.h"
#include "page_cache.h"
#include "ratio_reporter.h"

namespace {

constexpr uint64_t kSize = 464154961;  // the NAFNet SIDD checkpoint

struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::string digest;

  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("bench-catalog-" + brivane::new_uuid_v4());
    std::filesystem::create_directories(folder);
    file = folder / "NAFNet-SIDD-width64.pth";
    std::ofstream out(file, std::ios::binary);
    brivane::Sha256 sha;
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (uint64_t left = kSize; left > 0;) {
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      sha.update(chunk.data(), n);
      left -= n;
    }
    digest = sha.hex_digest();
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Before each pass of a cold benchmark, untimed.
void drop_when_cold(benchmark::State& state, bool cold) {
  if (!cold) return;
  state.PauseTiming();
  bench::drop_from_page_cache(fixture().file);
  state.ResumeTiming();
}

void file_matches_catalog(benchmark::State& state, bool cold) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    drop_when_cold(state, cold);
    if (!brivane::file_matches_catalog(f.file, kSize, f.digest)) state.SkipWithError("no match");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The reference: the system's own tool, started, reading and hashing the same file.
void sha256sum_reference(benchmark::State& state, bool cold) {
  const Fixture& f = fixture();
  const std::string command = "sha256sum '" + f.file.string() + "'";
  for (auto _ : state) {
    drop_when_cold(state, cold);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe) ::pclose(pipe);
    if (!read || std::string(line, 64) != f.digest) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FileMatchesCatalog(benchmark::State& state) {
  file_matches_catalog(state, false);
}
void BM_Sha256sumReference(benchmark::State& state) {
  sha256sum_reference(state, false);
}
void BM_FileMatchesCatalogCold(benchmark::State& state) {
  file_matches_catalog(state, true);
}
void BM_Sha256sumReferenceCold(benchmark::State& state) {
  sha256sum_reference(state, true);
}

// The file was just written, so warm both read it from the page cache.
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_FileMatchesCatalog)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Sha256sumReferenceCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FileMatchesCatalogCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fixture();
  // Wall time of the reference over ours: at least 1.0 is the target.
  bench::run_with_ratios(&argc, argv,
                         {{"BM_Sha256sumReference", "BM_FileMatchesCatalog", 2},
                          {"BM_Sha256sumReferenceCold", "BM_FileMatchesCatalogCold", 2}});
  // The fixture's file goes with the static object at exit.
}
