// Engine messages through the router, and the hand-over from one job to the next.
//
// Routing: a running job's stream of `progress` and `tile_update` messages through
// handle_worker_message (progress: the job's row, the live status and the forward; tiles: the
// forward), against the same messages as protocol lines read raw from a pipe and counted, as the
// engine reader's benchmark does, in the same run. The figure that counts is the ratio printed
// at the end.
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
#include "engine/engine_client.h"
#include "engine/worker_router.h"
#include "platform/process.h"

namespace bench {

using namespace brivane;
using Clock = std::chrono::steady_clock;

constexpr long kMessages = 20000;
constexpr int kJobs = 1000;

class CountingApp : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override { ++events; }
  void emit_text(std::string_view, std::string_view) override { ++events; }
  void set_menu(const nlohmann::json&) override {}
  Status open(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void focus_main_window() override {}
  void exit(int) override {}
  std::atomic<long> events{0};
};

std::shared_ptr<AppState> new_state() {
  char folder[] = "/tmp/brivane-bench-router-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  setenv("HOME", folder, 1);
  setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
  auto created = create_app_state();
  if (!created) std::abort();
  (**lock_state((*created)->runtime)).worker = "ready";
  return *created;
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
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::thread writer([fd = fds[1], &bytes] {
      platform::PipeWriter out{platform::UniqueFd(fd)};
      (void)out.write_all(bytes);
    });
    platform::PipeReader in{platform::UniqueFd(fds[0])};
    long lines = 0;
    char buffer[kEngineReadBuffer];
    for (;;) {
      auto n = in.read(buffer);
      if (!n || *n == 0) break;
      for (const char* p = buffer;
           (p = static_cast<const char*>(std::memchr(p, '\n', buffer + *n - p))); ++p)
        ++lines;
    }
    writer.join();
    benchmark::DoNotOptimize(lines);
  }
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
  for (auto _ : state) {
    for (const auto& m : messages)
      handle_worker_message(*app_state, app, m, app_state->engine_handles.worker_generation);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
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

double g_median_ms = 0.0;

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
    g_median_ms = ms[ms.size() / 2];
    state.counters["median_ms"] = g_median_ms;
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RawLines)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Routing)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = times_.find("BM_Routing");
    auto b = times_.find("BM_RawLines");
    if (a != times_.end() && b != times_.end()) {
      std::printf("routing %.0f messages/s, raw %.2f M lines/s, ratio %.4f\n",
                  kMessages / a->second * 1000.0, kMessages / b->second / 1000.0,
                  b->second / a->second);
    }
    if (times_.count("BM_HandOver"))
      std::printf("hand-over: median %.3f ms from job_completed to the next request written\n",
                  g_median_ms);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
