// SHA-256 of a 256 MiB file through the streaming file helper, against the digest of the
// same bytes already in memory, in wall time. The file is written and flushed before anything is
// timed. Warm: the file in the page cache, as right after a download. Cold: the file's pages
// dropped from the cache before each pass, so it is read from the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sha256.h"
#include "base/uuid.h"
#include "page_cache.h"
#include "platform/file_streams.h"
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
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bench-sha-" + brivane::new_uuid_v4());
  return path;
}

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Written and flushed once, before any timing.
void write_file() {
  const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) give_up("open");
  for (size_t done = 0; done < kSize;) {
    const ssize_t n = ::write(fd, bytes().data() + done, kSize - done);
    if (n <= 0) give_up("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) give_up("fsync");
  ::close(fd);
}

void BM_Sha256InMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brivane::sha256_hex(bytes()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256FileWarm(benchmark::State& state) {
  // One untimed pass puts the whole file in the page cache.
  benchmark::DoNotOptimize(brivane::platform::sha256_file(file()));
  for (auto _ : state) benchmark::DoNotOptimize(brivane::platform::sha256_file(file()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256FileCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench::drop_from_page_cache(file());
    state.ResumeTiming();
    benchmark::DoNotOptimize(brivane::platform::sha256_file(file()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sha256FileWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sha256FileCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)bytes();
  write_file();
  // The file's rates over the in-memory rate: the in-memory time over the file's.
  bench::run_with_ratios(
      &argc, argv,
      {{"BM_Sha256InMemory", "BM_Sha256FileWarm"}, {"BM_Sha256InMemory", "BM_Sha256FileCold"}});
  std::filesystem::remove(file());
}
