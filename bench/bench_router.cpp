// Engine messages through the router, and the hand-over from one job to the next.
//
// Routing: a running job's stream of `progress` and `tile_update` messages through the reader's
// throttle and, for those it passes, handle_worker_message (progress: the job's row, the live
// status and the forward; tiles: the forward), as the engine reader hands them on, against the
// same messages as protocol lines read raw from a pipe and counted, as the engine reader's
// benchmark does, in the same run. The figure that counts is the ratio printed at the end. The
// routing of every message, unthrottled, is reported beside it: it is what a burst of messages
// that all pass the throttle (completions) costs each.
//
// Hand-over: 1,000 queued image jobs; for each, the time from handing the router the current
// job's `job_completed` to the next job's request written by a writer thread, as the engine's
// standard-input writer would; the median in milliseconds is printed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app_state.h"
#include "bench_support.h"
#include "engine/engine_client.h"
#include "engine/message_throttle.h"
#include "engine/worker_router.h"
#include "platform/process.h"
#include "queue/media_list.h"
#include "queue/work_queue.h"

namespace bench {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr long kMessages = 20000;
constexpr int kJobs = 1000;

std::shared_ptr<AppState> new_state() {
  auto state = fresh_app_state();
  (**lock_state(state->runtime)).worker = "ready";
  return state;
}

// Alternating progress and tile messages of one job, as the engine writes them.
const std::vector<WorkerEnvelope>& stream() {
  static const std::vector<WorkerEnvelope> messages = [] {
    std::vector<WorkerEnvelope> out;
    for (long i = 0; i < kMessages / 2; ++i) {
      out.push_back({"tile_update",
                     {{"job_id", "job-1"},
                      {"phase", "completed"},
                      {"completed_tiles", i + 1},
                      {"total_tiles", kMessages / 2},
                      {"output_x", 256 * (i % 40)},
                      {"output_y", 256 * (i / 40)},
                      {"output_width", 256},
                      {"output_height", 256},
                      {"image_width", 10240},
                      {"image_height", 64000},
                      {"active_tile_size", 256},
                      {"stage_index", 0}}});
      out.push_back({"progress",
                     {{"job_id", "job-1"},
                      {"percentage", 100.0 * double(i + 1) / (kMessages / 2)},
                      {"unit", "tiles"},
                      {"detail", ""},
                      {"completed_tiles", i + 1},
                      {"total_tiles", kMessages / 2},
                      {"elapsed_seconds", 0.05 * double(i + 1)},
                      {"estimated_remaining_seconds", 0.05 * double(kMessages / 2 - i)},
                      {"active_tile_size", 256}}});
    }
    return out;
  }();
  return messages;
}

const std::string& stream_bytes() {
  static const std::string bytes = [] {
    std::string out;
    for (const auto& m : stream()) {
      out += envelope_text(m);
      out += '\n';
    }
    return out;
  }();
  return bytes;
}

void BM_RawLines(benchmark::State& state) {
  const std::string& bytes = stream_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(count_lines_through_pipe(bytes));
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_Routing(benchmark::State& state) {
  auto app_state = new_state();
  {
    auto store = lock_state(app_state->database);
    if (!insert_media(**store, "m", "/tmp/m.png", "m.png", "image")) std::abort();
    if (!insert_queued_job(**store, "job-1", "m", "{}")) std::abort();
    if (!set_job_status(**store, "job-1", JobStatus::Running)) std::abort();
  }
  (**lock_state(app_state->runtime)).active_job_id = "job-1";
  (**lock_state(app_state->engine_handles.active_job)).job_id = "job-1";
  CountingApp app;
  const auto& messages = stream();
  const bool throttled = state.range(0) != 0;
  long routed = 0;
  for (auto _ : state) {
    // One throttle per reader thread; a new stream starts with a new reader.
    WorkerMessageThrottle throttle;
    for (const auto& m : messages) {
      if (throttled && !should_forward_worker_message(throttle, m, Clock::now())) continue;
      ++routed;
      handle_worker_message(*app_state, app, m, app_state->engine_handles.worker_generation);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["routed"] =
      benchmark::Counter(static_cast<double>(routed), benchmark::Counter::kAvgIterations);
}

// The engine's input as the engine client has it: a channel emptied by a writer thread that
// notes when each request of the counted type (`marker`, its quoted name) has been written.
struct Writer {
  explicit Writer(AppState& state, std::string marker = "\"job_request\"") {
    auto channel = std::make_shared<RequestChannel>();
    input = std::make_shared<EngineInput>(channel);
    **lock_state(state.engine_handles.worker_stdin) = input;
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    thread = std::thread([this, channel, marker = std::move(marker)] {
      while (auto text = channel->pop()) {
        text->push_back('\n');
        if (::write(null_fd, text->data(), text->size()) < 0) std::abort();
        if (text->find(marker) != std::string::npos) {
          std::lock_guard lock(mutex);
          written_at = Clock::now();
          ++written;
          changed.notify_all();
        }
      }
    });
  }
  // The state's handle to the input must be gone first: the writer ends with the input's last
  // owner.
  ~Writer() {
    input.reset();
    thread.join();
    ::close(null_fd);
  }
  Clock::time_point wait_for(long count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return written >= count; });
    return written_at;
  }

  std::shared_ptr<EngineInput> input;
  int null_fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  long written = 0;
  Clock::time_point written_at;
  std::thread thread;
};

// Each repetition's median hand-over.
std::vector<double> g_median_ms;

void BM_HandOver(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto app_state = new_state();
    app_state->engine_link = make_engine_link(*app_state);
    const std::filesystem::path out = app_state->paths.data_dir / "out";
    std::filesystem::create_directories(out);
    {
      auto store = lock_state(app_state->database);
      for (int i = 0; i <= kJobs; ++i) {
        const std::string id = "job-" + std::to_string(i);
        const nlohmann::json request = worker_request(
            "job_request", {{"job_id", id}, {"output_path", (out / (id + ".png")).string()}});
        if (!insert_media(**store, "m" + id, "/tmp/" + id + ".png", id + ".png", "image"))
          std::abort();
        if (!insert_queued_job(**store, id, "m" + id, request.dump())) std::abort();
      }
    }
    CountingApp app;
    std::vector<double> ms;
    {
      Writer writer(*app_state);
      if (!advance_queue(*app_state, app)) std::abort();
      writer.wait_for(1);
      state.ResumeTiming();
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = "job-" + std::to_string(i);
        const auto start = Clock::now();
        handle_worker_message(*app_state, app,
                              {"job_completed", {{"job_id", id}, {"output_path", "/tmp/x.png"}}},
                              app_state->engine_handles.worker_generation);
        const auto written = writer.wait_for(i + 2);
        ms.push_back(std::chrono::duration<double, std::milli>(written - start).count());
      }
      state.PauseTiming();
      **lock_state(app_state->engine_handles.worker_stdin) = nullptr;  // ends the writer
    }
    std::sort(ms.begin(), ms.end());
    g_median_ms.push_back(ms[ms.size() / 2]);
    state.counters["median_ms"] = g_median_ms.back();
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.ResumeTiming();
  }
}

// A folder of `count` empty images, made once per count; their paths as text, in order.
const std::vector<std::string>& image_folder(int count) {
  static std::map<int, std::vector<std::string>> folders;
  auto& paths = folders[count];
  if (paths.empty())
    for (const auto& path :
         write_images(bench_home() / ("images-" + std::to_string(count)), count, ".jpg"))
      paths.push_back(path.string());
  return paths;
}

std::string folder_of(int count) {
  return (bench_home() / ("images-" + std::to_string(count))).string();
}

// A fresh engine's ledger: nothing sent, out or held back.
void reset_ledger(AppState& state) {
  **lock_state(state.engine_handles.requests) = EngineRequestLedger{};
}

// Probes sent: a folder's probe requests through the engine client (its ledger and its decision
// of what may go), up to the last one written by the engine's standard-input writer.
void BM_ProbesSent(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto& paths = image_folder(count);
  auto app_state = new_state();
  for (auto _ : state) {
    state.PauseTiming();
    reset_ledger(*app_state);
    {
      Writer writer(*app_state, "\"media_probe_request\"");
      state.ResumeTiming();
      for (const std::string& path : paths)
        if (!send_worker_request(*app_state, build_media_probe_request(*app_state, path)))
          std::abort();
      writer.wait_for(count);
      state.PauseTiming();
      **lock_state(app_state->engine_handles.worker_stdin) = nullptr;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The reference: the same requests made and handed straight to the engine's input.
void BM_ProbesWritten(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto& paths = image_folder(count);
  auto app_state = new_state();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Writer writer(*app_state, "\"media_probe_request\"");
      state.ResumeTiming();
      for (const std::string& path : paths) {
        auto text = worker_request_text(build_media_probe_request(*app_state, path));
        if (!text || !writer.input->send(std::move(*text))) std::abort();
      }
      writer.wait_for(count);
      state.PauseTiming();
      **lock_state(app_state->engine_handles.worker_stdin) = nullptr;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// What the stand-in engine answers a probe of a small image with, its preview 2 KB of base64.
nlohmann::json media_info(const std::string& path) {
  static const std::string jpeg(2048, 'A');
  return {{"media_path", path},      {"media_kind", "image"}, {"width", 640},
          {"height", 480},           {"frame_count", 1},      {"fps", 0.0},
          {"duration_seconds", 0.0}, {"jpeg_base64", jpeg},   {"hdr_format", ""},
          {"audio_warning", ""}};
}

// Probes answered: a folder added through add_media with every probe out with the engine
// (untimed), then the engine's `media_info` answers, in order, through the router: each answer
// settles its probe in the engine client's ledger, lets the client decide what may go, and
// writes the file's row.
void BM_ProbesAnswered(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto& paths = image_folder(count);
  std::vector<nlohmann::json> answers;
  for (const std::string& path : paths) answers.push_back(media_info(path));
  auto app_state = new_state();
  app_state->engine_link = make_engine_link(*app_state);
  CountingApp app;
  for (auto _ : state) {
    state.PauseTiming();
    reset_ledger(*app_state);
    {
      Writer writer(*app_state, "\"media_probe_request\"");
      if (!add_media(*app_state, app, {folder_of(count)}, true)) std::abort();
      writer.wait_for(count);
      state.ResumeTiming();
      for (const nlohmann::json& data : answers)
        handle_worker_message(*app_state, app, {"media_info", data},
                              app_state->engine_handles.worker_generation);
      state.PauseTiming();
      **lock_state(app_state->engine_handles.worker_stdin) = nullptr;
    }
    auto store = lock_state(app_state->database);
    auto listed = list_media(**store);
    if (!listed || listed->size() != paths.size() || listed->back().probe_status != "ready")
      state.SkipWithError("the answers were not stored");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The reference: the same rows' probe columns written on a plain SQLite store with the same
// schema, one commit per answer through one prepared statement.
void BM_PlainProbeUpdates(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto& paths = image_folder(count);
  sqlite3* db = open_plain_store(bench_home() / ("plain-probes-" + std::to_string(count)));
  sqlite3_stmt* insert = nullptr;
  check_sqlite(sqlite3_prepare_v2(db,
                                  "INSERT INTO media (id, path, name, kind, created_at) "
                                  "VALUES (?1, ?1, ?1, 'image', ?2)",
                                  -1, &insert, nullptr),
               db);
  // Each repetition starts from the same pending rows.
  check_sqlite(sqlite3_exec(db, "DELETE FROM media", nullptr, nullptr, nullptr), db);
  check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (size_t i = 0; i < paths.size(); ++i) {
    sqlite3_bind_text(insert, 1, paths[i].data(), static_cast<int>(paths[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(i));
    check_sqlite(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* update = nullptr;
  check_sqlite(
      sqlite3_prepare_v2(db,
                         "UPDATE media SET kind = ?2, width = ?3, height = ?4, frame_count = ?5, "
                         "fps = ?6, duration_seconds = ?7, preview_data_url = ?8, "
                         "probe_status = 'ready', error = '' WHERE path = ?1",
                         -1, &update, nullptr),
      db);
  const std::string preview = "data:image/jpeg;base64," + std::string(2048, 'A');
  for (auto _ : state) {
    for (const std::string& path : paths) {
      sqlite3_bind_text(update, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(update, 2, "image", 5, SQLITE_STATIC);
      sqlite3_bind_int64(update, 3, 640);
      sqlite3_bind_int64(update, 4, 480);
      sqlite3_bind_int64(update, 5, 1);
      sqlite3_bind_double(update, 6, 0.0);
      sqlite3_bind_double(update, 7, 0.0);
      sqlite3_bind_text(update, 8, preview.data(), static_cast<int>(preview.size()), SQLITE_STATIC);
      check_sqlite(sqlite3_step(update), db);
      sqlite3_reset(update);
    }
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_RawLines)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// 1: through the throttle, as the program routes; 0: every message routed.
BENCHMARK(BM_Routing)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// A folder of 1,000 and one at the limit of 10,000 files.
BENCHMARK(BM_ProbesSent)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbesWritten)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbesAnswered)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_PlainProbeUpdates)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The rates behind the routing ratio, and the hand-over's median.
void print_details(const RatioReporter& times) {
  auto throttled = times.seconds("BM_Routing/1");
  auto unthrottled = times.seconds("BM_Routing/0");
  auto raw = times.seconds("BM_RawLines");
  if (throttled && unthrottled && raw)
    std::printf(
        "routing through the throttle %.0f messages/s, every message routed %.0f messages/s, "
        "raw %.2f M lines/s\n",
        kMessages / *throttled, kMessages / *unthrottled, kMessages / *raw / 1e6);
  if (times.seconds("BM_HandOver")) {
    const Spread medians = spread_of(g_median_ms);
    std::printf(
        "hand-over: median %.3f ms (min %.3f, max %.3f, %zu runs) from job_completed to the "
        "next request written\n",
        medians.median, medians.min, medians.max, medians.count);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  bench::run_with_ratios(&argc, argv,
                         {{"BM_RawLines", "BM_Routing/1", 4},
                          {"BM_RawLines", "BM_Routing/0", 4},
                          {"BM_ProbesSent/1000", "BM_ProbesWritten/1000"},
                          {"BM_ProbesSent/10000", "BM_ProbesWritten/10000"},
                          {"BM_ProbesAnswered/1000", "BM_PlainProbeUpdates/1000"},
                          {"BM_ProbesAnswered/10000", "BM_PlainProbeUpdates/10000"}},
                         bench::print_details);
}
