/*
 * Makes fixtures and reference workloads for the benchmarks, and ends the process when a checked
 * setup step fails. States and seeded files can live under one temporary home, made on first use
 * and kept until exit. A first pass crosses a process boundary: register_first_pass starts this
 * same executable through run_self, the child times its work in print_first_pass, and the parent
 * parses the printed seconds. The child's first output line must therefore be that number.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/sha256.h"
#include "base/uuid.h"
#include "engine/protocol.h"
#include "queue/work_queue.h"
#include "support/temp_folders.h"

namespace bench {

namespace fs = std::filesystem;

void give_up(std::string_view what) {
  // The view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

const fs::path& bench_home() {
  static const brivane::testing::TempHome home;
  return home.root();
}

std::shared_ptr<brivane::AppState> fresh_app_state() {
  // Each state gets a data folder of its own, so no benchmark sees another's store.
  const fs::path data = bench_home() / ("data-" + brivane::new_uuid_v4());
  // Must be set before create_app_state runs, and stays in scope until the state exists.
  brivane::testing::ScopedEnv env("XDG_DATA_HOME", data.string());
  auto created = brivane::create_app_state();
  if (!created) give_up(brivane::format_app_error(created.error()));
  return *created;
}

std::vector<fs::path> write_images(const fs::path& folder, int count, std::string_view extension,
                                   std::string_view bytes) {
  fs::create_directories(folder);
  // canonical fails on a missing path, so the folder is created first.
  const fs::path canonical = fs::canonical(folder);
  std::vector<fs::path> paths;
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "img%05d%.*s", i, static_cast<int>(extension.size()),
                  extension.data());
    paths.push_back(canonical / name);
    std::ofstream(paths.back()) << bytes;
  }
  return paths;
}

void check_sqlite(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    give_up(std::string("sqlite: ") + sqlite3_errmsg(db));
}

sqlite3* open_plain_store(const fs::path& path) {
  // The same schema the job store sets up, then a connection of SQLite's own.
  if (!brivane::open_work_queue(path)) give_up("could not create " + path.string());
  sqlite3* db = nullptr;
  check_sqlite(
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
      db);
  // synchronous and foreign_keys belong to a connection, not to the file, so this one has to set
  // them itself.
  check_sqlite(sqlite3_exec(db,
                            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                            "PRAGMA foreign_keys=ON",
                            nullptr, nullptr, nullptr),
               db);
  return db;
}

Replay::Replay(const std::string& bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) give_up("could not make a pipe");
  read_end = brivane::platform::UniqueFd(fds[0]);
  // The thread holds `bytes` by reference, so the string must outlive the Replay. It also owns the
  // write end: leaving the lambda closes it, which gives the reader its end of file.
  writer = std::thread([fd = fds[1], &bytes] {
    brivane::platform::PipeWriter out{brivane::platform::UniqueFd(fd)};
    (void)out.write_all(bytes);
  });
}

Replay::~Replay() {
  // A writer stuck on a full pipe that stays open and unread would make this join wait for ever,
  // so drain the pipe first.
  writer.join();
}

long count_lines_through_pipe(const std::string& bytes) {
  Replay replay(bytes);
  brivane::platform::PipeReader in(std::move(replay.read_end));
  long lines = 0;
  char buffer[brivane::kEngineReadBuffer];
  for (;;) {
    auto n = in.read(buffer);
    if (!n || *n == 0) break;
    // For "a\nb\n" the hits are at offsets 1 and 3; the search then covers 0 bytes and ends. A
    // last line without a line feed is not counted.
    for (const char* p = buffer;
         (p = static_cast<const char*>(std::memchr(p, '\n', buffer + *n - p))); ++p)
      ++lines;
  }
  return lines;
}

std::string incompressible_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The seed must not be zero, or every xorshift result would be zero too.
  std::uint64_t x = 88172645463325252ull;
  // Only whole 8-byte words are filled: at size 20, bytes 16 to 19 stay zero.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  return bytes;
}

LoopbackFile::LoopbackFile(const std::string& path, std::string bytes)
    : url_(server_.url(path)), sha256_(brivane::sha256_hex(bytes)) {
  // The digest is taken in the initializer list, before this move gives the bytes away.
  server_.serve(path, std::move(bytes));
}

std::string LoopbackFile::curl_into(const fs::path& out) const {
  // --fail turns an HTTP error into a nonzero exit, which time_shell_command can detect.
  return "curl --silent --show-error --fail --cacert " + shell_quoted(ca_file()) + " -o " +
         shell_quoted(out) + " '" + url_ + "'";
}

std::string shell_quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

std::string run_self(const std::string& arguments, const std::string& environment) {
  // The link is resolved here because inside the shell /proc/self/exe would name the shell.
  const std::string command = (environment.empty() ? "" : environment + " ") +
                              shell_quoted(fs::read_symlink("/proc/self/exe")) + " " + arguments;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) give_up("cannot start the child");
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  // pclose comes first in the condition, so the child is waited for even when it printed nothing.
  if (::pclose(out) != 0 || !read) give_up("the child failed: " + arguments);
  return line;
}

int print_first_pass(const Pass& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%.9f\n", seconds.count());
  return 0;
}

benchmark::internal::Benchmark* register_first_pass(const std::string& name,
                                                    const std::string& environment) {
  return benchmark::RegisterBenchmark(
             ("BM_First" + name).c_str(),
             [name, environment](benchmark::State& state) {
               for (auto _ : state)
                 state.SetIterationTime(
                     std::strtod(run_self("--first-pass " + name, environment).c_str(), nullptr));
             })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
}

void time_shell_command(benchmark::State& state, const fs::path& out, const std::string& command,
                        const char* failure) {
  for (auto _ : state) {
    state.PauseTiming();
    // Removing a file that does not exist is no error, so the first iteration needs no special
    // case.
    fs::remove(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError(failure);
  }
}

}  // namespace bench
