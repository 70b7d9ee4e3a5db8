// SHA-256 of a 256 MiB file through the streaming file helper, against the digest of the
// same bytes already in memory. The figure that matters is the ratio of the two rates.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sha256.h"
#include "base/uuid.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kSize = size_t{256} << 20;

const std::string& bytes() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&s[i], &x, 8);
    }
    return s;
  }();
  return data;
}

const std::filesystem::path& file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("bench-sha-" + brivane::new_uuid_v4());
    std::ofstream(p, std::ios::binary).write(bytes().data(), static_cast<long>(bytes().size()));
    return p;
  }();
  return path;
}

void BM_Sha256InMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brivane::sha256_hex(bytes()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256File(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brivane::sha256_file(file()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The file's rate over the in-memory rate.
  bench::run_with_ratios(&argc, argv, {{"BM_Sha256InMemory", "BM_Sha256File"}});
  std::filesystem::remove(file());
}
