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
// notes when each job request has been written.
struct Writer {
  explicit Writer(AppState& state) {
    auto channel = std::make_shared<RequestChannel>();
    **lock_state(state.engine_handles.worker_stdin) = std::make_shared<EngineInput>(channel);
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    thread = std::thread([this, channel] {
      while (auto text = channel->pop()) {
        text->push_back('\n');
        if (::write(null_fd, text->data(), text->size()) < 0) std::abort();
        if (text->find("\"job_request\"") != std::string::npos) {
          std::lock_guard lock(mutex);
          written_at = Clock::now();
          ++written;
          changed.notify_all();
        }
      }
    });
  }
  ~Writer() {
    thread.join();
    ::close(null_fd);
  }
  Clock::time_point wait_for(long count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return written >= count; });
    return written_at;
  }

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

BENCHMARK(BM_RawLines)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// 1: through the throttle, as the program routes; 0: every message routed.
BENCHMARK(BM_Routing)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
                         {{"BM_RawLines", "BM_Routing/1", 4}, {"BM_RawLines", "BM_Routing/0", 4}},
                         bench::print_details);
}
