#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/locked.h"
#include "benchmark/benchmark_records.h"
#include "catalog/catalog_records.h"
#include "engine/engine_handles.h"
#include "engine/engine_records.h"
#include "host/app_paths.h"
#include "host/launch_options.h"
#include "platform/file_lock.h"
#include "queue/engine_link.h"
#include "queue/playback_cache.h"
#include "queue/work_queue.h"
#include "settings/settings_records.h"
#include "updates/update_state.h"

namespace brivane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The one shared state of the running application. Every part has its own lock (or is atomic);
// where one path holds several, the order is queue_runner_lock, engine_handles.active_job,
// database, runtime.
// Counts the requests that run on detached threads, so that the close can wait for them.
class DetachedRequests {
 public:
  void begin() {
    std::lock_guard held(mutex_);
    ++live_;
  }
  void end() {
    {
      std::lock_guard held(mutex_);
      --live_;
    }
    changed_.notify_all();
  }
  // True once none runs; false when the time-out passed first.
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, timeout, [&] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
};

struct AppState {
  AppState(platform::FileLock owner, AppPaths p, WorkQueue queue)
      : data_folder_lock(std::move(owner)), paths(std::move(p)), database(std::move(queue)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // This process's ownership of the data folder; first, so it is let go last.
  const platform::FileLock data_folder_lock;
  const AppPaths paths;
  PlaybackCache playback_cache;
  UpdateState update_state;
  Locked<WorkQueue> database;
  Locked<CatalogManifest> catalog;
  Locked<UiSettings> settings;
  Locked<std::vector<Recipe>> recipes;
  Locked<CapabilityInfo> capabilities{default_capability_info()};
  Locked<std::optional<EngineInfo>> engine;
  Locked<RuntimeStatus> runtime{initial_runtime_status()};
  Locked<std::optional<BenchmarkResult>> latest_benchmark;
  Locked<std::string> edit_runtime_path;
  EngineHandles engine_handles;
  Locked<std::map<std::string, CancelFlag>> active_downloads;
  // Set once when the application closes, never cleared: every network request of the program
  // observes it (a running one ends within a poll of its transfer, a later one before it
  // connects), and the downloads take it as their cancel, keeping their partial files. Shared,
  // because a detached request may outlive the state.
  const CancelFlag closing = std::make_shared<std::atomic<bool>>(false);
  // The requests that run on detached threads (the anonymous update-check count).
  const std::shared_ptr<DetachedRequests> detached_requests = std::make_shared<DetachedRequests>();
  Locked<std::vector<LaunchIntent>> launch_intents;
  PlainLock queue_runner_lock;
  // One lock under two names: an update installation holds it for its whole run, and every
  // command that changes queued work, settings or models holds it while it runs.
  PlainLock& update_install_lock = queue_runner_lock;
  // Set once by the engine client before commands run; until then requests are refused.
  std::shared_ptr<EngineLink> engine_link = std::make_shared<NoEngineLink>();
  std::atomic<bool> pick_accelerator_pending{false};
};

// The application's close, for whatever is in flight on the network: see AppState::closing. It
// then waits a short while for the requests on detached threads, which end soon after the flag,
// so that none is still running while the program exits and frees what it uses.
inline void close_network_requests(AppState& state) {
  state.closing->store(true);
  state.detached_requests->wait_idle(std::chrono::seconds(5));
}

// The refusal of create_app_state while another process owns the data folder.
inline constexpr std::string_view kDataFolderInUse =
    "the data folder is in use by another Brivane process";
// The data folder's lock file; whoever holds its lock owns the folder (and the single-instance
// socket) for as long as it runs.
inline constexpr std::string_view kDataFolderLockName = "instance.lock";

// Builds the state at start-up: first the data folder's ownership (an exclusive lock that the
// state holds for its life; Config kDataFolderInUse when another process has it), then version
// marker and backup, job store, catalog, settings, latest benchmark, engine defaults.
Result<std::shared_ptr<AppState>> create_app_state();
// Whether `error` is create_app_state's refusal for a data folder owned by another process.
bool is_data_folder_in_use(const AppError& error);

// What every start does before it looks up the engine: engine folders that a killed
// installation left half swapped are put back, and an activation whose release did not install
// is undone. Failures are reported on standard error and tried again at the next start.
void settle_engine_folders(const AppPaths& paths);

}  // namespace brivane
