#pragma once

// What the benchmarks share: private data folders with an application state in them, seeded
// media and stores, the raw reference for reading engine output, a file served from a loopback
// HTTPS server with the shell reference that fetches it, and the program run again as a child to
// time a first pass.

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "fakes/https_server.h"
#include "host/app_handle.h"
#include "platform/process.h"
#include "ratio_reporter.h"

namespace bench {

// Ends the program with the message: a benchmark cannot go on without its fixture.
[[noreturn]] void give_up(std::string_view what);

// A fresh application state in its own data folder under one private home for the whole run
// (HOME and XDG_DATA_HOME point there; the home is removed at exit).
std::shared_ptr<brivane::AppState> fresh_app_state();
// The run's private home.
const std::filesystem::path& bench_home();

// `count` images named img00000<extension>, img00001<extension>, ... holding `bytes`, in a new
// folder; answers their canonical paths in order.
std::vector<std::filesystem::path> write_images(const std::filesystem::path& folder, int count,
                                                std::string_view extension,
                                                std::string_view bytes = "");

// The SQLite call's result unless it failed, which ends the program.
void check_sqlite(int rc, sqlite3* db);
// A store file with the job store's schema, opened through SQLite's API alone, as the job store
// opens its own (WAL with synchronous NORMAL, foreign keys on).
sqlite3* open_plain_store(const std::filesystem::path& path);

// An application handle that only counts what it is asked to do.
class CountingApp : public brivane::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override { ++events; }
  void emit_text(std::string_view, std::string_view) override { ++events; }
  void set_menu(const nlohmann::json&) override {}
  brivane::Status open(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void focus_main_window() override {}
  void exit(int) override {}
  std::atomic<long> events{0};
};

// A pipe whose other end a thread fills with `bytes` and then closes.
struct Replay {
  explicit Replay(const std::string& bytes);
  ~Replay();
  brivane::platform::UniqueFd read_end;
  std::thread writer;
};

// The reference for reading engine output: `bytes` replayed into a pipe and read through an
// 8 KiB buffer (kEngineReadBuffer), counting line feeds.
long count_lines_through_pipe(const std::string& bytes);

// `size` bytes that do not compress (a xorshift stream), as a model or an update file is.
std::string incompressible_bytes(std::size_t size);

// A file served over HTTPS from a loopback server with a certificate authority of its own.
class LoopbackFile {
 public:
  // Serves `bytes` at `path` (which starts with a slash).
  LoopbackFile(const std::string& path, std::string bytes);
  const std::string& url() const { return url_; }
  const std::string& sha256() const { return sha256_; }
  const std::filesystem::path& ca_file() const { return server_.ca_file(); }
  // A shell line that fetches the file into `out` with curl, trusting the server's authority.
  std::string curl_into(const std::filesystem::path& out) const;

 private:
  brivane::testing::HttpsServer server_;
  std::string url_;
  std::string sha256_;
};

// A path quoted for the shell (the benchmarks' own paths hold no single quote).
std::string shell_quoted(const std::filesystem::path& path);

// The first line this program prints when run again as a child with `arguments` (words for the
// shell) after the shell assignments in `environment`; a child that fails ends the program.
std::string run_self(const std::string& arguments, const std::string& environment = "");

// First passes: a pass of a benchmark's work timed alone in a fresh process, where it pays for
// what later passes find ready (the heap's new pages, tables built on first use). `pass` is
// called once with its fixture already made.
using Pass = std::function<void()>;
// The child's side: prints the seconds one call of `pass` takes.
int print_first_pass(const Pass& pass);
// The parent's side: registers "BM_First<name>", whose every iteration is this program run as a
// child with "--first-pass <name>" (after the shell assignments in `environment`), timed by the
// seconds the child prints.
benchmark::internal::Benchmark* register_first_pass(const std::string& name,
                                                    const std::string& environment = "");

// Times `command`, a shell line that writes `out`, once per iteration with `out` removed before
// each; a failing command ends the benchmark with `failure`.
void time_shell_command(benchmark::State& state, const std::filesystem::path& out,
                        const std::string& command, const char* failure);

}  // namespace bench
