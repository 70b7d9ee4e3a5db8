#pragma once

// The engine client's parts of the application state: the request channel's sending end, the
// active-job record, the process counters and the client's fixed configuration.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking_channel.h"
#include "base/locked.h"
#include "engine/active_job.h"
#include "engine/exit_policy.h"
#include "engine/send_policy.h"

namespace brivane {

struct AppState;
class AppHandle;

// Request lines for one engine process; the receiver is the engine's standard-input writer.
using RequestChannel = BlockingChannel<std::string>;

// The sending end of one engine process's request channel. Dropping it closes the channel, and
// the writer then closes the engine's standard input once the queue is written.
class EngineInput {
 public:
  explicit EngineInput(std::shared_ptr<RequestChannel> channel) : channel_(std::move(channel)) {}
  ~EngineInput() { channel_->close_sending(); }
  EngineInput(const EngineInput&) = delete;
  EngineInput& operator=(const EngineInput&) = delete;

  // Worker "the inference engine connection closed" once the writer has ended.
  Status send(std::string text);

 private:
  std::shared_ptr<RequestChannel> channel_;
};

// The supervision's intervals. Fixed for the program; tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds poll_interval{100};
  // A cancelled job still running this long after the cancel gets its engine stopped.
  std::chrono::milliseconds cancel_deadline{8000};
  // The n-th unexpected exit in a row waits n units before the restart; a forced stop one unit.
  std::chrono::milliseconds restart_unit{1000};
  // How long an engine told to shut down may take to leave before it is killed.
  std::chrono::milliseconds shutdown_grace{2000};
  // Exits laid at nothing this close together count toward giving up, whatever handshakes came
  // between them: an engine that fails on what every start gives it would otherwise run for ever.
  std::chrono::milliseconds exit_window{60000};
  // How long the output of an ended engine is still read beyond what its pipes held once it
  // ended, before its exit is recorded: a process that escaped its group may hold the pipes open
  // for as long as it likes. And how long the writer may take to tell which requests the engine
  // read.
  std::chrono::milliseconds last_words_drain{2000};
  std::chrono::milliseconds last_words_grace{2000};
  // While the store refuses writes (a full disk), how often the outcomes it refused and the queue
  // waiting behind them are tried again, so that freeing space is all the user has to do.
  std::chrono::milliseconds store_retry{2000};
  // How long a probe sent alone to the engine (a suspect's turn) may stay unanswered before the
  // requests behind it go anyway.
  std::chrono::milliseconds probe_turn{30000};
};

struct EngineClientConfig {
  // Where the shipped engine is looked for after an activated one; the program's folder when
  // absent.
  std::optional<std::filesystem::path> resource_dir;
  EngineTimings timings;
  // Called by a start that goes ahead, before it looks for the engine: tests hold a start there.
  std::function<void()> before_launch;
};

// Counts the engine client's threads, so that the owner of the state can wait for them before
// the state and the application handle go away, and wakes their sleeps at shutdown.
class WorkerThreads {
 public:
  // Before a thread is created, and once it has ended.
  void add();
  void done();
  // True once no thread runs; false when the time-out passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Sleeps for `duration` unless `stop` is or becomes set (with wake_all); false when stopped.
  bool sleep_unless(std::chrono::milliseconds duration, const std::atomic<bool>& stop);
  void wake_all();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
};

// What the last start ran with, so the engine can be started again by code that holds neither.
struct EngineOwners {
  std::weak_ptr<AppState> state;
  std::weak_ptr<AppHandle> app;
};

// A request sent to the current engine process, with the place of its line among the lines
// that process was sent (from 1), so that the exit can tell whether the engine read it.
struct LedgerEntry {
  SentRequest request;
  uint64_t line = 0;
};

// What the current engine was asked and which of it it answered, so that its end can be laid at
// the request it held alone; and what outlives one engine (ExitMemory).
struct EngineRequestLedger {
  // Lines sent to the current process.
  uint64_t lines = 0;
  // Its handshake, capabilities, probe and work requests, in sending order.
  std::vector<LedgerEntry> sent;
  // Its probe and work requests not answered yet, in sending order.
  std::vector<OutRequest> out;
  // A started engine's probes and work wait for its capabilities answer (a ledger no start has
  // reset holds nothing back).
  bool awaiting_capabilities = false;
  // When the capabilities request went (the epoch until it has): an engine that never answers
  // it holds nothing back after the probe's turn.
  std::chrono::steady_clock::time_point capabilities_asked_at{};
  // Probes and work held back by the sending decisions, in sending order: what each names, and
  // its line.
  std::vector<EngineRequestKey> held;
  std::vector<std::string> held_texts;
  ExitMemory memory;
};

struct EngineHandles {
  Locked<ActiveJobRecord> active_job;
  // Present while an engine process runs; its presence is what "running" means.
  Locked<std::shared_ptr<EngineInput>> worker_stdin;
  // +1 at each start (the process's number) and at each recorded exit; stale threads compare it.
  std::atomic<uint64_t> worker_generation{0};
  std::atomic<uint32_t> worker_pid{0};
  // Counted exits within the exit window, the last one included.
  std::atomic<uint32_t> worker_restart_count{0};
  // The generation of the last process seen to end (none at first). Its exit is recorded once
  // what it wrote has been read; meanwhile its handshake messages count for nothing.
  std::atomic<uint64_t> worker_ended{std::numeric_limits<uint64_t>::max()};
  Locked<EngineRequestLedger> requests;
  std::atomic<bool> worker_shutting_down{false};
  // Set when the store refused an outcome or the queue's advance; the engine's supervisor then
  // tries both again every `store_retry`, one try at a time.
  std::atomic<bool> store_refused{false};
  std::atomic<bool> store_retry_running{false};
  Locked<EngineOwners> owners;
  // Set before the first start and only read afterwards.
  EngineClientConfig config;
  WorkerThreads threads;
};

}  // namespace brivane
