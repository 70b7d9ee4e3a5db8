#include "engine/engine_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ranges>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/line_splitter.h"
#include "base/utf8.h"
#include "engine/exit_text.h"
#include "engine/message_throttle.h"
#include "engine/worker_router.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whatever the engine left in its process group goes with it, so nothing it started keeps the
// pipes open or runs on unseen.
constexpr platform::GroupOnExit kEndGroup = platform::GroupOnExit::Kill;

// The queue reaches the engine through this link once the client has been used.
class WorkerEngineLink final : public EngineLink {
 public:
  explicit WorkerEngineLink(AppState& state) : state_(state) {}
  Status send(const nlohmann::json& request) override {
    return send_worker_request(state_, request);
  }
  JobPreparation prepare_job_scratch(std::string_view job_id, nlohmann::json& request) override {
    TRY_ASSIGN(auto record, lock_state(state_.engine_handles.active_job));
    // A folder left in the record is removed first; once gone it is no longer the store's to
    // look for. One that stays is given up by the preparation and stays noted.
    if (const std::optional<std::filesystem::path> left = record->scratch_directory;
        left && remove_job_scratch(*record))
      note_scratch_folder(state_, *left, false);
    JobPreparation prepared = brivane::prepare_job_scratch(*record, job_id, request);
    if (prepared && !*prepared && record->scratch_directory)
      note_scratch_folder(state_, *record->scratch_directory, true);
    return prepared;
  }
  Status finish_active_job() override {
    TRY_ASSIGN(auto record, lock_state(state_.engine_handles.active_job));
    const std::optional<std::filesystem::path> folder = record->scratch_directory;
    Status finished = brivane::finish_active_job(*record);
    if (finished && folder) note_scratch_folder(state_, *folder, false);
    return finished;
  }
  Result<platform::SpawnOptions> engine_command() override { return build_engine_command(state_); }
  void withdraw_probes(const std::vector<std::string>& media_paths) override {
    (void)withdraw_engine_requests(state_, EngineRequestKind::Probe, media_paths);
  }
  bool withdraw_jobs(const std::vector<std::string>& job_ids) override {
    return withdraw_engine_requests(state_, EngineRequestKind::Work, job_ids) != 0;
  }

 private:
  AppState& state_;
};

// Written only while the queue's default stands, which is before commands run (setup and the
// driver start the engine first); restarts find the link in place and only read it.
void install_engine_link(AppState& state) {
  if (dynamic_cast<NoEngineLink*>(state.engine_link.get()) != nullptr)
    state.engine_link = std::make_shared<WorkerEngineLink>(state);
}

platform::SpawnOptions launch_options(const WorkerLaunch& launch) {
  platform::SpawnOptions options;
  options.program = launch.program.string();
  options.args = launch.args;
  options.working_dir = launch.working_directory;
  if (launch.python_path) options.env.emplace_back("PYTHONPATH", *launch.python_path);
  options.env.emplace_back("PYTHONUNBUFFERED", "1");
  // The engine, and the converter started from the same command, never outlive the program.
  options.end_with_parent = true;
  return options;
}

// The requests an exit may be laid at, by what they name.
std::optional<EngineRequestKey> ledger_key(const nlohmann::json& request) {
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "handshake_request") return EngineRequestKey{EngineRequestKind::Handshake, ""};
  if (name == "capabilities_request") return EngineRequestKey{EngineRequestKind::Capabilities, ""};
  const bool probe = name == "media_probe_request";
  const bool work = name == "job_request" || name == "video_job_request" ||
                    name == "edit_job_request" || name == "benchmark_request";
  if (!probe && !work) return std::nullopt;
  const auto data = request.find("data");
  const nlohmann::json members = data == request.end() ? nlohmann::json() : *data;
  if (probe)
    return EngineRequestKey{EngineRequestKind::Probe, read_text_field(members, "media_path")};
  return EngineRequestKey{EngineRequestKind::Work, read_text_field(members, "job_id")};
}

bool has_open(const EngineRequestLedger& l, bool handshake_only = false) {
  return std::ranges::any_of(l.sent, [&](const LedgerEntry& e) {
    const EngineRequestKind kind = e.request.key.first;
    return !e.request.answered && (!handshake_only || kind == EngineRequestKind::Handshake ||
                                   kind == EngineRequestKind::Capabilities);
  });
}

// The engine's writer took no more requests: the engine no longer reads its input and its
// supervisor is about to stop it. It is no longer ready, so that work whose request could not be
// handed over stays queued for the next engine (the queue runner looks after a failed send).
void note_input_closed(AppState& state, uint64_t generation) {
  auto runtime = lock_state(state.runtime);
  if (!runtime || state.engine_handles.worker_generation != generation) return;
  if ((*runtime)->worker == "ready") (*runtime)->worker = "unavailable";
}

bool is_work_kind(EngineRequestKind kind) {
  return kind == EngineRequestKind::Probe || kind == EngineRequestKind::Work;
}

// A line went to the engine's input; its request is noted with its place, in sending order, and
// a probe or work request as out with the engine.
void note_line_sent(EngineRequestLedger& l, const std::optional<EngineRequestKey>& key,
                    Clock::time_point now) {
  ++l.lines;
  if (!key) return;
  if (key->first == EngineRequestKind::Capabilities) l.capabilities_asked_at = now;
  SentRequest sent{.key = *key};
  sent.sent_when_ready = !l.awaiting_capabilities && !has_open(l, true);
  if (is_work_kind(key->first)) {
    // Alone while nothing else is out beside it; one that was alone no longer is.
    sent.alone = l.out.empty();
    if (l.out.size() == 1) {
      const EngineRequestKey& other = l.out.front().key;
      const auto entry = std::ranges::find_if(
          l.sent | std::views::reverse,
          [&](const LedgerEntry& e) { return !e.request.answered && e.request.key == other; });
      if (entry != std::ranges::rend(l.sent)) entry->request.alone = false;
    }
    l.out.push_back({.key = *key, .sent_at = now});
  }
  l.sent.push_back({std::move(sent), l.lines});
}

// Forgets what was sent to one engine process, which has ended or is replaced; what outlives one
// engine stays.
void forget_process_requests(EngineRequestLedger& l) {
  l.sent.clear();
  l.out.clear();
  l.held.clear();
  l.held_texts.clear();
  l.lines = 0;
  l.capabilities_asked_at = {};
}

// The exits met on a request, and its place among those that go one at a time.
void forget_request(ExitMemory& memory, const EngineRequestKey& key) {
  if (key.first == EngineRequestKind::Probe) memory.probe_exits.erase(key.second);
  if (key.first == EngineRequestKind::Work) memory.requeued_jobs.erase(key.second);
  memory.one_at_a_time.erase(key);
}

// Drops the held requests `drop` picks by their place (asked once for each, in order), keeping the
// others in their order.
template <class Drop>
void drop_held(EngineRequestLedger& l, Drop drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < l.held.size(); ++i) {
    if (drop(i)) continue;
    if (kept != i) {
      l.held[kept] = std::move(l.held[i]);
      l.held_texts[kept] = std::move(l.held_texts[i]);
    }
    ++kept;
  }
  l.held.resize(kept);
  l.held_texts.resize(kept);
}

// Carries the sending decisions out: sends, in order, what may go now and notes what stopped
// holding the others back. False when the writer has ended: what was held is dropped then, and
// a request dropped is not in the ledger, so the exit finds it never reached the engine.
bool carry_out_sending(EngineInput* input, EngineRequestLedger& l, const EngineTimings& timings) {
  if (l.held.empty()) return true;
  const Clock::time_point now = Clock::now();
  const SendDecision decision = decide_sending({.awaiting_capabilities = l.awaiting_capabilities,
                                                .capabilities_asked_at = l.capabilities_asked_at,
                                                .out = l.out,
                                                .held = l.held,
                                                .memory = &l.memory,
                                                .now = now,
                                                .probe_turn = timings.probe_turn});
  for (const std::size_t i : decision.stop_holding) l.out[i].set_aside = true;
  if (decision.send.empty() || !input) return true;
  std::vector<bool> gone(l.held.size(), false);
  for (const std::size_t i : decision.send) {
    if (!input->send(std::move(l.held_texts[i]))) {
      // Nothing more reaches this engine.
      l.held.clear();
      l.held_texts.clear();
      return false;
    }
    note_line_sent(l, l.held[i], now);
    gone[i] = true;
  }
  drop_held(l, [&](std::size_t i) { return gone[i]; });
  return true;
}

// Carries the sending decisions out for the current engine; after a send the writer refused, the
// engine is no longer taken to be ready.
void recheck_sending(AppState& state) {
  EngineHandles& h = state.engine_handles;
  uint64_t generation = 0;
  bool carried = true;
  {
    auto input = lock_state(h.worker_stdin);
    if (!input || !**input) return;
    auto ledger = lock_state(h.requests);
    if (!ledger) return;
    generation = h.worker_generation;
    carried = carry_out_sending((**input).get(), **ledger, h.config.timings);
  }
  if (!carried) note_input_closed(state, generation);
}

// Runs `body` on a detached thread counted by the state, so the owner can wait for it. The
// thread shares the ownership of the state (and the body of what else it uses), so nothing it
// touches goes away before it ends, whether or not the owner waited long enough.
template <class Body>
Status spawn_engine_thread(const std::shared_ptr<AppState>& state, Body body) {
  state->engine_handles.threads.add();
  try {
    std::thread([state, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A thread body never lets an exception end the program.
      }
      state->engine_handles.threads.done();
    }).detach();
  } catch (const std::system_error& e) {
    state->engine_handles.threads.done();
    return fail(
        AppError::worker(std::string("could not start the Brivane inference engine: ") + e.what()));
  }
  return {};
}

// What the threads of one engine process share besides the request channel.
struct ProcessLink {
  // Set by the writer when a write fails. An engine that no longer reads its requests would
  // look ready while everything sent to it is lost, so the supervisor stops it as failed.
  std::atomic<bool> input_failed{false};
  // Set by the reader when it met a line that is not UTF-8 and stopped reading: an engine whose
  // output nobody reads would look ready while its work never ends, so it is stopped too.
  std::atomic<bool> output_unreadable{false};
  // Ends the reading of the output and error pipes a short while after the process has ended.
  std::shared_ptr<platform::ReadBound> reads = std::make_shared<platform::ReadBound>();

  // The supervisor records an exit only once the reader has handled what the engine wrote
  // before it ended (its outcome may be among it).
  void reader_ended() {
    {
      std::lock_guard held(mutex_);
      reader_done_ = true;
    }
    reader_changed_.notify_all();
  }
  void wait_for_reader() {
    std::unique_lock held(mutex_);
    reader_changed_.wait(held, [&] { return reader_done_; });
  }

  // The writer tells, as it ends, how many of the lines it was given the engine read.
  void writer_ended(uint64_t lines_read) {
    {
      std::lock_guard held(mutex_);
      lines_read_ = lines_read;
    }
    reader_changed_.notify_all();
  }
  // None when the writer did not end in time (whatever it wrote then counts as read).
  std::optional<uint64_t> wait_for_writer(std::chrono::milliseconds timeout) {
    std::unique_lock held(mutex_);
    reader_changed_.wait_for(held, timeout, [&] { return lines_read_.has_value(); });
    return lines_read_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reader_changed_;
  bool reader_done_ = false;
  std::optional<uint64_t> lines_read_;
};

void worker_stdin_writer(std::shared_ptr<RequestChannel> channel, platform::PipeWriter input,
                         std::shared_ptr<ProcessLink> link) {
  // Where each line written ends in the engine's input.
  std::vector<uint64_t> line_ends;
  uint64_t written = 0;
  while (auto text = channel->pop()) {
    text->push_back('\n');
    if (Status wrote = input.write_all(*text); !wrote) {
      std::fprintf(stderr, "could not write to the inference engine: %s\n",
                   format_app_error(wrote.error()).c_str());
      link->input_failed = true;
      break;
    }
    written += text->size();
    line_ends.push_back(written);
  }
  // The input ends once the engine has ended or stopped reading: what is still in the pipe then
  // never reached it, and a request it never read is not what it ended on.
  uint64_t lines_read = line_ends.size();
  if (auto unread = input.unread_bytes()) {
    const uint64_t consumed = written - std::min<uint64_t>(*unread, written);
    lines_read =
        static_cast<uint64_t>(std::ranges::upper_bound(line_ends, consumed) - line_ends.begin());
  }
  link->writer_ended(lines_read);
  input.close();
  channel->close_receiving();
}

void worker_stderr_drain(platform::PipeReader errors) {
  // Nothing of it is kept: it is read only so that the pipe never fills.
  char buffer[kEngineReadBuffer];
  for (;;) {
    auto n = errors.read(buffer);
    if (!n || *n == 0) return;
  }
}

struct ProcessEnd {
  std::optional<platform::ExitStatus> status;
  std::string error;  // when the status could not be learnt
  bool forced = false;
  std::string forced_job;
  // Stopped because it no longer read its requests.
  bool input_failed = false;
  // Stopped because a line of its output was not UTF-8.
  bool output_unreadable = false;
};

void note_wait(ProcessEnd& end, Result<platform::ExitStatus> waited) {
  if (waited)
    end.status = *waited;
  else
    end.error = waited.error().text();
}

// While the store refuses writes (a full disk), the outcomes it refused and the queue waiting
// behind them are tried again every `store_retry`, on a thread of their own: the try waits for
// the queue runner's lock, which an update installation holds while it waits for this supervisor
// to see the engine end.
void retry_refused_store_writes(const std::shared_ptr<AppState>& state,
                                const std::shared_ptr<AppHandle>& app, Clock::time_point& next) {
  EngineHandles& h = state->engine_handles;
  if (!h.store_refused || Clock::now() < next) return;
  next = Clock::now() + h.config.timings.store_retry;
  if (h.store_retry_running.exchange(true)) return;
  Status started = spawn_engine_thread(state, [state, app] {
    struct Done {
      std::atomic<bool>& running;
      ~Done() { running = false; }
    } done{state->engine_handles.store_retry_running};
    retry_store_writes(*state, *app);
  });
  if (!started) h.store_retry_running = false;
}

// Watches the process until it ends: stops it at shutdown, and when a cancelled job outlives
// the cancel deadline.
ProcessEnd watch_process(const std::shared_ptr<AppState>& owned_state,
                         const std::shared_ptr<AppHandle>& owned_app, platform::ChildProcess& child,
                         const ProcessLink& link) {
  AppState& state = *owned_state;
  AppHandle& app = *owned_app;
  EngineHandles& h = state.engine_handles;
  const EngineTimings& timings = h.config.timings;
  ProcessEnd end;
  Clock::time_point next_store_retry = Clock::now();
  for (;;) {
    auto polled = child.wait_for(milliseconds(0), kEndGroup);
    if (!polled) {
      end.error = polled.error().text();
      return end;
    }
    if (*polled) {
      end.status = **polled;
      return end;
    }
    if (h.worker_shutting_down) {
      // It was sent shutdown_request; it gets a short grace to leave on its own.
      auto left = child.wait_for(timings.shutdown_grace, kEndGroup);
      if (left && *left) {
        end.status = **left;
      } else {
        (void)child.kill();
        note_wait(end, child.wait(kEndGroup));
      }
      return end;
    }
    if (link.input_failed || link.output_unreadable) {
      (void)child.kill();
      note_wait(end, child.wait(kEndGroup));
      end.input_failed = link.input_failed;
      end.output_unreadable = !end.input_failed;
      return end;
    }
    if (auto record = lock_state(h.active_job)) {
      ActiveJobRecord& r = **record;
      if (!r.job_id.empty() && r.cancel_requested_at &&
          Clock::now() - *r.cancel_requested_at >= timings.cancel_deadline) {
        // Held through the stop, so no message of this engine is applied after the flag.
        r.force_stopped = true;
        end.forced = true;
        end.forced_job = r.job_id;
        if (auto runtime = lock_state(state.runtime)) {
          (*runtime)->status_title = "Cancelling";
          (*runtime)->status_detail = "Stopping the inference engine and releasing memory\u2026";
        }
        emit_state_changed(app);
        (void)child.kill();
        note_wait(end, child.wait(kEndGroup));
        return end;
      }
    }
    // A turn that ran out lets the requests behind it go.
    recheck_sending(state);
    retry_refused_store_writes(owned_state, owned_app, next_store_retry);
    // The poll interval, cut short when the process ends.
    (void)child.wait_for(timings.poll_interval, kEndGroup);
  }
}

// Once the process has ended, before what it wrote is read to the end: no request reaches it
// any more, no job is handed to it (it is no longer "ready"), and its handshake messages still to
// be read count for nothing.
void note_process_end(AppState& state, uint64_t generation) {
  EngineHandles& h = state.engine_handles;
  {
    // Under the record's lock, which the router holds while it applies a message: a handshake
    // message is either applied before this or dropped after it.
    auto record = lock_state(h.active_job);
    h.worker_ended = generation;
    if (auto runtime = lock_state(state.runtime)) (*runtime)->worker = "unavailable";
  }
  if (auto input = lock_state(h.worker_stdin)) (*input)->reset();
}

EngineEnd end_kind(const ProcessEnd& end) {
  if (end.forced) return EngineEnd::CancelStop;
  if (end.input_failed) return EngineEnd::InputFailed;
  if (end.output_unreadable) return EngineEnd::OutputUnreadable;
  return EngineEnd::Exited;
}

// Whether the engine had confirmed the job: a job row past "starting". A benchmark run has no
// row and nothing to put back in the queue.
bool job_confirmed(AppState& state, const std::string& job) {
  auto store = lock_state(state.database);
  if (!store) return true;
  auto status = job_status(**store, job);
  return !(status && *status && **status == JobStatus::Starting);
}

// Decides what the exit leads to from what the ended engine was sent and answered, and forgets
// those requests (the next engine is asked again for the media still pending). `lines_read`:
// how many lines of its input the engine read, when known.
EngineExitDecision decide_exit(AppState& state, const ProcessEnd& end,
                               const std::string& job_in_hand, std::optional<uint64_t> lines_read) {
  EngineHandles& h = state.engine_handles;
  EngineExitFacts facts;
  facts.end = end_kind(end);
  facts.stopped_job = end.forced_job;
  facts.job_in_hand = job_in_hand;
  if (!job_in_hand.empty()) facts.job_confirmed = job_confirmed(state, job_in_hand);
  facts.now = Clock::now();
  facts.window = h.config.timings.exit_window;
  facts.restart_unit = h.config.timings.restart_unit;
  auto ledger = lock_state(h.requests);
  if (!ledger) {
    // Without what it was sent the exit is laid at nothing and counts as ever.
    facts.memory.counted_exits.assign(h.worker_restart_count, facts.now);
    return decide_engine_exit(facts);
  }
  EngineRequestLedger& l = **ledger;
  for (LedgerEntry& entry : l.sent) {
    entry.request.received = !lines_read || entry.line <= *lines_read;
    facts.requests.push_back(std::move(entry.request));
  }
  forget_process_requests(l);
  facts.memory = std::move(l.memory);
  EngineExitDecision decision = decide_engine_exit(facts);
  l.memory = decision.memory;
  return decision;
}

// Settles the job the ended engine held and fails the file the exit is laid at, as decided. An
// end the store refuses (a full disk) is kept and stored once it takes writes again.
void settle_after_exit(AppState& state, const EngineExitDecision& decision,
                       const std::string& job_in_hand, const std::string& description) {
  auto store = lock_state(state.database);
  if (!store) return;
  bool kept = false;
  switch (decision.job) {
    case JobSettlement::None:
      break;
    case JobSettlement::Cancelled:
      kept = !store_job_outcome(
          **store, ended_without_output(job_in_hand, JobStatus::Cancelled,
                                        "Cancelled by the user; inference engine restarted."));
      break;
    case JobSettlement::Queued:
      // A job whose start is kept did start: only its end may follow that.
      if (!(*store)->kept().holds_row_of(JobStatusChange{job_in_hand, JobStatus::Running})) {
        auto back = requeue_unstarted_job(**store, job_in_hand);
        if (back && *back) break;
        // Refused (a full disk), it goes back to the queue once the store takes writes.
        if (!back) {
          kept = !store_row_change(**store, JobStatusChange{job_in_hand, JobStatus::Queued});
          break;
        }
      }
      [[fallthrough]];
    case JobSettlement::Interrupted:
      if ((*store)->kept().holds_row_of(JobStatusChange{job_in_hand, JobStatus::Running}) ||
          !mark_job_interrupted(**store, job_in_hand, description))
        kept = !store_job_outcome(
            **store, ended_without_output(job_in_hand, JobStatus::Interrupted, description));
      break;
  }
  if (!decision.failed_probe.empty() &&
      !store_row_change(**store, ProbeChange{decision.failed_probe,
                                             ProbeChange::Kind::Failed,
                                             {},
                                             std::string(kProbeStoppedText)}))
    kept = true;
  if (kept) state.engine_handles.store_refused = true;
}

// Requests out at an exit laid at nothing go to the next engines one at a time, but only those
// they are given again: a pending file's probe (every start probes those) and a job back in the
// queue. Any other (a finished video's output probe, a benchmark run, a job that could not go back
// to the queue, a file removed meanwhile) would never be answered and hold every later request
// back for good.
void keep_requests_asked_again(AppState& state) {
  std::vector<EngineRequestKey> suspects;
  if (auto ledger = lock_state(state.engine_handles.requests)) {
    const auto& kept = (*ledger)->memory.one_at_a_time;
    suspects.assign(kept.begin(), kept.end());
  }
  if (suspects.empty()) return;
  std::vector<EngineRequestKey> gone;
  {
    // Taken before the ledger, as the handshake's probes take it.
    auto store = lock_state(state.database);
    if (!store) return;
    auto pending = pending_probe_paths(**store);
    if (!pending) return;
    for (const EngineRequestKey& key : suspects) {
      bool asked_again = false;
      if (key.first == EngineRequestKind::Probe) {
        asked_again = std::ranges::find(*pending, key.second) != pending->end();
      } else {
        auto status = job_status(**store, key.second);
        asked_again = !status || (*status && **status == JobStatus::Queued);
      }
      if (!asked_again) gone.push_back(key);
    }
  }
  if (auto ledger = lock_state(state.engine_handles.requests))
    for (const EngineRequestKey& key : gone) forget_request((*ledger)->memory, key);
}

// Removes the scratch folder of the work the engine held and clears the record; a removed
// folder is forgotten in the store. Answers the removal's error.
std::optional<AppError> clear_active_job(AppState& state) {
  auto record = lock_state(state.engine_handles.active_job);
  if (!record) return record.error();
  std::optional<AppError> removal_error;
  const std::optional<std::filesystem::path> folder = (*record)->scratch_directory;
  if (auto removed = remove_job_scratch(**record); !removed) {
    removal_error = removed.error();
    std::fprintf(stderr, "could not remove the temporary directory of job %s: %s\n",
                 (*record)->job_id.c_str(), format_app_error(*removal_error).c_str());
  } else if (folder) {
    note_scratch_folder(state, *folder, false);
  }
  // The job is settled in any case. Keeping a record whose folder could not be removed would
  // keep its cancel time too, and every engine started afterwards would be stopped at once for
  // that old cancel; the folder is given up instead (it stays noted for the next start).
  **record = ActiveJobRecord{};
  return removal_error;
}

std::string exit_text_of(const ProcessEnd& end) {
  if (end.input_failed) return "The inference engine stopped reading its requests";
  if (end.output_unreadable) return "The inference engine sent a line that is not UTF-8";
  if (end.status) return "The inference engine " + exit_phrase(*end.status);
  return "The inference engine could not report its exit status: " + end.error;
}

void record_worker_exit(const std::shared_ptr<AppState>& owned_state,
                        const std::shared_ptr<AppHandle>& owned_app, uint64_t generation,
                        const ProcessEnd& end, std::optional<uint64_t> lines_read) {
  AppState& state = *owned_state;
  AppHandle& app = *owned_app;
  EngineHandles& h = state.engine_handles;
  // A stale supervisor's process is not the one the pid names any more.
  if (h.worker_generation != generation) return;
  h.worker_pid = 0;
  if (h.worker_shutting_down) return;
  ++h.worker_generation;
  if (auto input = lock_state(h.worker_stdin)) (*input)->reset();

  const std::optional<AppError> removal_error = clear_active_job(state);
  std::string job_in_hand;
  std::string description;
  bool runtime_read = false;
  if (auto runtime = lock_state(state.runtime)) {
    runtime_read = true;
    RuntimeStatus& r = **runtime;
    job_in_hand = std::exchange(r.active_job_id, std::string());
    description = describe_engine_exit(exit_text_of(end), r.status_title);
    r.worker = "unavailable";
    if (end.forced) {
      r.status_title = "Cancelled";
      r.status_detail = removal_error
                            ? "Work stopped. Could not remove its temporary directory: " +
                                  format_app_error(*removal_error) + ". Restarting engine\u2026"
                            : "Work stopped; temporary output removed. Restarting engine\u2026";
    } else {
      r.status_title = "Engine stopped";
      r.status_detail = description + " Restarting\u2026";
    }
    r.estimated_remaining_seconds = 0;
  }
  const EngineExitDecision decision = decide_exit(state, end, job_in_hand, lines_read);
  if (runtime_read) settle_after_exit(state, decision, job_in_hand, description);
  keep_requests_asked_again(state);
  emit_state_changed(app);

  h.worker_restart_count = decision.recent_exits;
  if (decision.give_up) {
    mark_engine_unavailable(state, app, kEngineGiveUpText);
    return;
  }
  if (!h.threads.sleep_unless(decision.delay, h.worker_shutting_down)) return;
  if (auto started = start_worker(owned_state, owned_app); !started)
    mark_engine_unavailable(state, app, format_app_error(started.error()));
}

void worker_exit_supervisor(const std::shared_ptr<AppState>& state,
                            const std::shared_ptr<AppHandle>& app, platform::ChildProcess child,
                            uint64_t generation, const std::shared_ptr<ProcessLink>& link) {
  const ProcessEnd end = watch_process(state, app, child, *link);
  EngineHandles& h = state->engine_handles;
  const bool current = h.worker_generation == generation;
  // The process is gone, shut down or not. An update installation waits for this while it holds
  // the queue runner's lock, which the output reader may be waiting for (the engine's last
  // message advances the queue): it must not wait for the reader as well.
  if (current) h.worker_pid = 0;
  const bool recorded = current && !h.worker_shutting_down;
  if (recorded) note_process_end(*state, generation);
  // What the engine wrote before it ended is read and handled before its exit is recorded (its
  // outcome counts), however long a busy machine takes to handle it. What comes later is read for
  // a short while at most: a process that escaped its group may hold the pipes open for as long
  // as it likes.
  const EngineTimings& timings = h.config.timings;
  link->reads->end_reads_after(timings.last_words_drain);
  link->wait_for_reader();
  // The writer ends once the input is closed, and then knows which requests the engine read.
  const std::optional<uint64_t> lines_read =
      recorded ? link->wait_for_writer(timings.last_words_grace) : std::nullopt;
  record_worker_exit(state, app, generation, end, lines_read);
}

// An answer to the handshake or the capabilities request that cannot be read still answers it
// (the warning says what could not be read): probes and work wait for the capabilities answer.
void note_unreadable_handshake_answer(AppState& state, std::string_view type, uint64_t generation) {
  // Under the router's lock, as a readable answer is applied: one of an ended engine is dropped.
  auto record = lock_state(state.engine_handles.active_job);
  if (!record || state.engine_handles.worker_generation != generation ||
      state.engine_handles.worker_ended == generation)
    return;
  if (type == "capabilities_info")
    note_engine_answered(state, EngineRequestKind::Capabilities);
  else
    note_engine_refused(state);
}

}  // namespace

void note_scratch_folder(AppState& state, const std::filesystem::path& folder, bool present) {
  const std::string text = platform::path_to_text(folder);
  Status noted = [&]() -> Status {
    TRY_ASSIGN(auto store, lock_state(state.database));
    return present ? brivane::note_scratch_folder(*store, text)
                   : forget_scratch_folder(*store, text);
  }();
  // Without the note the folder is only not looked for at the next start.
  if (!noted)
    std::fprintf(stderr, "could not note the temporary folder %s: %s\n", text.c_str(),
                 format_app_error(noted.error()).c_str());
}

std::shared_ptr<EngineLink> make_engine_link(AppState& state) {
  return std::make_shared<WorkerEngineLink>(state);
}

ReaderEnd worker_stdout_reader(AppState& state, AppHandle& app, platform::PipeReader output,
                               uint64_t generation) {
  EngineHandles& h = state.engine_handles;
  WorkerMessageThrottle throttle;
  ThrottleUndo throttle_undo;
  InvalidLineThrottle invalid_lines;
  LineSplitter lines(kMaxEngineLineBytes);
  // A line too long to keep is still known by its type, job and file, read as it streams past.
  EnvelopeHeadScanner overlong;
  lines.watch_overlong([&](std::string_view bytes) { overlong.feed(bytes); });
  bool stop = false;
  ReaderEnd ended = ReaderEnd::EndOfStream;
  // The lines of one read arrived together, at the time of that read.
  Instant read_at{};
  std::string event_text;
  // Kept from line to line, as the event's text is: a job id keeps its room.
  WorkerMessageFacts facts;
  auto on_line = [&](LineSplitter::Event event, std::string_view line) {
    if (stop) return;
    const auto invalid = [&] {
      // The reader refuses text that is not UTF-8, so only a line it refused needs the check.
      if (event == LineSplitter::Event::Line && !is_valid_utf8(line)) {
        stop = true;  // a read error ends the reading of this stream
        ended = ReaderEnd::NotUtf8;
        return;
      }
      if (std::string warning = invalid_line_warning(invalid_lines, read_at); !warning.empty())
        app.emit_text("worker-message",
                      envelope_text(invalid_response_warning(std::move(warning))));
      if (event != LineSplitter::Event::Line) {
        // Only the work it was about ends: it cannot get its message.
        const EnvelopeHead head = std::exchange(overlong, EnvelopeHeadScanner()).head();
        handle_overlong_line(state, app, head, generation);
        return;
      }
      // An outcome or a probe answer the reader cannot take whole still ends its work, or the
      // work would wait for an answer that never comes.
      const EnvelopeHead head = read_envelope_head(line);
      if (head.type == "capabilities_info" || head.type == "protocol_error")
        return note_unreadable_handshake_answer(state, head.type, generation);
      const bool terminal = is_terminal_worker_message(head.type);
      const bool probe_answer = head.type == "media_info" || head.type == "media_probe_failed";
      if (!terminal && !probe_answer) return;
      Result<WorkerEnvelope> read = worker_envelope_from_json(line);
      if (read) return;
      if (terminal)
        handle_unreadable_outcome(state, app, head, format_app_error(read.error()), generation);
      else
        handle_unreadable_probe_answer(state, app, head, format_app_error(read.error()),
                                       generation);
    };
    if (event != LineSplitter::Event::Line) return invalid();  // longer than any message
    // Most lines are progress that the throttle drops: only those it passes are read whole.
    std::string_view event_data;
    if (!scan_worker_line(line, facts, event_data)) return invalid();
    if (h.worker_generation != generation) {
      stop = true;
      return;
    }
    if (!should_forward_worker_message(throttle, facts, read_at, throttle_undo)) return;
    // A message the router only forwards, its data already as the event writes it, is not
    // read into a value at all (status lines).
    const WorkerMessageKind& kind = worker_message_kind(facts.type);
    bool taken = false;
    if (!event_data.empty() && only_forwarded(kind)) {
      write_envelope_text(event_text, facts.type, event_data);
      taken = forward_worker_message(state, app, kind, facts.data.job_id, event_text, generation);
    } else {
      Result<WorkerEnvelope> envelope = worker_envelope_from_json(line);
      if (!envelope) return invalid();
      taken = handle_worker_message(state, app, std::move(*envelope), generation);
    }
    // A message about ended work must not hold back the reports of the work held now.
    if (!taken) take_back(throttle, throttle_undo);
  };
  const auto buffer = std::make_unique_for_overwrite<char[]>(kEngineOutputReadBuffer);
  while (!stop) {
    auto n = output.read(std::span(buffer.get(), kEngineOutputReadBuffer));
    if (!n || *n == 0) break;
    read_at = Clock::now();
    lines.feed(std::string_view(buffer.get(), *n), on_line);
  }
  if (!stop && lines.holds_partial_line()) {
    // Text without its line end when the output ends was cut short by the engine's end (a kill
    // in the middle of a write): it is no message, whatever it begins like, and the work it was
    // about is settled with the exit.
    std::fprintf(stderr,
                 "The inference engine's output ended in the middle of a line, which was "
                 "dropped.\n");
  }
  // The lines still counted are told, so none goes unmentioned.
  if (std::string warning = held_invalid_lines_warning(invalid_lines); !warning.empty())
    app.emit_text("worker-message", envelope_text(invalid_response_warning(std::move(warning))));
  return ended;
}

Status start_worker(const std::shared_ptr<AppState>& owned_state,
                    const std::shared_ptr<AppHandle>& app) {
  AppState& state = *owned_state;
  if (auto owners = lock_state(state.engine_handles.owners)) **owners = {owned_state, app};
  install_engine_link(state);
  // An engine that has gone must make the writer's write fail, not end the application.
  platform::ignore_sigpipe();
  EngineHandles& h = state.engine_handles;
  if (h.worker_shutting_down) return {};
  {
    TRY_ASSIGN(auto input, lock_state(h.worker_stdin));
    if (*input) return {};
  }
  if (h.config.before_launch) h.config.before_launch();
  TRY_ASSIGN(
      WorkerLaunch launch,
      resolve_worker_launch(state.paths.data_dir, default_engine_search(h.config.resource_dir)));
  auto link = std::make_shared<ProcessLink>();
  auto spawned = platform::ChildProcess::spawn(launch_options(launch));
  if (!spawned) {
    return fail(AppError::worker("could not start the Brivane inference engine: " +
                                 spawned.error().text()));
  }
  platform::ChildProcess child = std::move(*spawned);
  h.worker_pid = static_cast<uint32_t>(child.pid());
  std::optional<platform::PipeWriter> input = child.take_stdin();
  std::optional<platform::PipeReader> output = child.take_stdout();
  std::optional<platform::PipeReader> errors = child.take_stderr();
  const char* missing = !input    ? "worker stdin was not available"
                        : !output ? "worker stdout was not available"
                        : !errors ? "worker stderr was not available"
                                  : nullptr;
  if (missing) {
    h.worker_pid = 0;
    return fail(AppError::worker(missing));
  }

  const uint64_t generation = ++h.worker_generation;
  auto channel = std::make_shared<RequestChannel>();
  // Unbounded until the process ends; without a bound (fcntl failed) the reading ends with the
  // stream only.
  (void)output->keep_bound(link->reads);
  (void)errors->keep_bound(link->reads);
  {
    auto sender = lock_state(h.worker_stdin);
    if (!sender) {
      h.worker_pid = 0;
      return fail(sender.error());
    }
    // A shutdown that came while this engine was being started has dropped the sending end
    // already and would never drop this one, whose writer would then wait for ever. Looked at
    // under the lock that the shutdown takes after setting the flag: either the shutdown drops
    // this end, or this start sees the flag and the process goes with `child`.
    if (h.worker_shutting_down) {
      h.worker_pid = 0;
      return {};
    }
    // A start that overlapped ours loses its sending end here; its threads are stale now.
    **sender = std::make_shared<EngineInput>(channel);
    // The new engine has been sent nothing yet.
    if (auto ledger = lock_state(h.requests)) {
      forget_process_requests(**ledger);
      (*ledger)->awaiting_capabilities = true;
    }
  }
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    runtime->worker = "starting";
    runtime->status_title = "Starting engine";
    runtime->status_detail = "The inference process is loading.";
  }
  emit_state_changed(*app);

  Status threads =
      spawn_engine_thread(owned_state, [channel, link, input = std::move(*input)]() mutable {
        worker_stdin_writer(std::move(channel), std::move(input), std::move(link));
      });
  if (threads) {
    threads = spawn_engine_thread(
        owned_state, [owned_state, app, output = std::move(*output), generation, link]() mutable {
          // Told also when the body throws, so the supervisor never waits for nothing.
          struct Ended {
            ProcessLink& link;
            ~Ended() { link.reader_ended(); }
          } ended{*link};
          if (worker_stdout_reader(*owned_state, *app, std::move(output), generation) ==
              ReaderEnd::NotUtf8)
            link->output_unreadable = true;
        });
  }
  if (threads) {
    threads = spawn_engine_thread(owned_state, [errors = std::move(*errors)]() mutable {
      worker_stderr_drain(std::move(errors));
    });
  }
  if (threads) {
    threads = spawn_engine_thread(
        owned_state, [owned_state, app, child = std::move(child), generation, link]() mutable {
          worker_exit_supervisor(owned_state, app, std::move(child), generation, link);
        });
  }
  if (!threads) {
    // Without all four threads the process is not kept: the supervisor's closure (or the local
    // handle) kills it when it goes, the started threads find their generation stale, and the
    // sending end is dropped so the writer ends.
    ++h.worker_generation;
    if (auto sender = lock_state(h.worker_stdin)) (*sender)->reset();
    h.worker_pid = 0;
    return threads;
  }
  return {};
}

Status send_worker_request(AppState& state, const nlohmann::json& request) {
  TRY_ASSIGN(std::string text, worker_request_text(request));
  EngineHandles& h = state.engine_handles;
  uint64_t generation = 0;
  Status sent = [&]() -> Status {
    TRY_ASSIGN(auto input, lock_state(h.worker_stdin));
    if (!*input) return fail(AppError::worker("the inference engine is not ready"));
    generation = h.worker_generation;
    const std::optional<EngineRequestKey> key = ledger_key(request);
    // Noted under the sending lock, so the ledger's order is the order the engine reads.
    auto ledger = lock_state(h.requests);
    if (!ledger) return (*input)->send(std::move(text));
    EngineRequestLedger& l = **ledger;
    if (key && is_work_kind(key->first)) {
      // Probes and work go as the sending decisions let them.
      l.held.push_back(*key);
      l.held_texts.push_back(std::move(text));
      if (!carry_out_sending(input->get(), l, h.config.timings))
        return fail(AppError::worker("the inference engine connection closed"));
      return {};
    }
    TRY((*input)->send(std::move(text)));
    note_line_sent(l, key, Clock::now());
    return {};
  }();
  if (!sent && generation != 0) note_input_closed(state, generation);
  return sent;
}

void note_engine_answered(AppState& state, EngineRequestKind kind, std::string_view key) {
  EngineHandles& h = state.engine_handles;
  {
    auto ledger = lock_state(h.requests);
    if (!ledger) return;
    EngineRequestLedger& l = **ledger;
    // Keyed answers name their request; a work outcome without a job and the handshake answers
    // answer the oldest of their kind.
    const bool any_of_kind = key.empty();
    const auto named = [&](const EngineRequestKey& k) {
      return k.first == kind && (any_of_kind || k.second == key);
    };
    const auto entry = std::ranges::find_if(
        l.sent, [&](const LedgerEntry& e) { return !e.request.answered && named(e.request.key); });
    if (entry != l.sent.end()) entry->request.answered = true;
    const std::string answered =
        entry != l.sent.end() ? entry->request.key.second : std::string(key);
    if (const auto out = std::ranges::find_if(l.out,
                                              [&](const OutRequest& r) {
                                                return r.key == EngineRequestKey{kind, answered};
                                              });
        out != l.out.end())
      l.out.erase(out);
    if (kind == EngineRequestKind::Capabilities) l.awaiting_capabilities = false;
    // The exits met on it are forgotten, and it no longer needs to go one at a time.
    forget_request(l.memory, {kind, answered});
  }
  recheck_sending(state);
}

void note_engine_confirmed(AppState& state, std::string_view job_id) {
  {
    auto ledger = lock_state(state.engine_handles.requests);
    if (!ledger) return;
    for (OutRequest& r : (*ledger)->out)
      if (r.key.first == EngineRequestKind::Work && r.key.second == job_id) r.confirmed = true;
  }
  recheck_sending(state);
}

std::size_t withdraw_engine_requests(AppState& state, EngineRequestKind kind,
                                     const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  EngineHandles& h = state.engine_handles;
  std::size_t unseen = 0;
  {
    auto ledger = lock_state(h.requests);
    if (!ledger) return 0;
    EngineRequestLedger& l = **ledger;
    // A clear of the media list names every pending file at once, and as many may be held back.
    const std::unordered_set<std::string_view> named(keys.begin(), keys.end());
    const auto is_named = [&](const EngineRequestKey& key) {
      return key.first == kind && named.contains(key.second);
    };
    std::unordered_set<std::string> dropped;
    drop_held(l, [&](std::size_t i) {
      if (!is_named(l.held[i])) return false;
      dropped.insert(std::move(l.held[i].second));
      return true;
    });
    // Those the engine has stay with it (its answer or its exit settles them) but no longer hold
    // the others back, and the exits met on each are forgotten.
    std::unordered_set<std::string> in_hand;
    for (OutRequest& r : l.out) {
      if (!is_named(r.key)) continue;
      r.withdrawn = true;
      in_hand.insert(r.key.second);
    }
    for (const std::string& key : keys) forget_request(l.memory, {kind, key});
    unseen = static_cast<std::size_t>(std::ranges::count_if(
        dropped, [&](const std::string& key) { return !in_hand.contains(key); }));
  }
  recheck_sending(state);
  return unseen;
}

void note_engine_refused(AppState& state) {
  EngineRequestKind kind = EngineRequestKind::Handshake;
  if (auto ledger = lock_state(state.engine_handles.requests)) {
    const auto& sent = (*ledger)->sent;
    const auto oldest = std::ranges::find_if(sent, [](const LedgerEntry& e) {
      return !e.request.answered && (e.request.key.first == EngineRequestKind::Handshake ||
                                     e.request.key.first == EngineRequestKind::Capabilities);
    });
    if (oldest == sent.end()) return;
    kind = oldest->request.key.first;
  }
  note_engine_answered(state, kind);
}

void note_probe_answered(AppState& state, std::string_view media_path) {
  note_engine_answered(state, EngineRequestKind::Probe, media_path);
}

void shutdown_worker(AppState& state) {
  // Copies in progress stop and the cache folder goes before the engine is told to leave.
  close_playback_cache(state.playback_cache);
  EngineHandles& h = state.engine_handles;
  h.worker_shutting_down = true;
  h.threads.wake_all();
  (void)send_worker_request(state, worker_request("shutdown_request"));
  if (auto input = lock_state(h.worker_stdin)) (*input)->reset();
}

Status restart_worker(AppState& state) {
  std::shared_ptr<AppState> owner;
  std::shared_ptr<AppHandle> app;
  {
    TRY_ASSIGN(auto owners, lock_state(state.engine_handles.owners));
    owner = owners->state.lock();
    app = owners->app.lock();
  }
  if (!owner || !app || owner.get() != &state)
    return fail(AppError::worker("the inference engine was never started"));
  state.engine_handles.worker_shutting_down = false;
  reopen_playback_cache(state.playback_cache);
  return start_worker(owner, app);
}

bool wait_for_worker_exit(AppState& state, std::chrono::milliseconds timeout) {
  return state.engine_handles.threads.wait_idle(timeout);
}

void mark_engine_unavailable(AppState& state, AppHandle& app, std::string_view message) {
  if (auto runtime = lock_state(state.runtime)) {
    (*runtime)->worker = "failed";
    (*runtime)->status_title = "Engine unavailable";
    (*runtime)->status_detail = std::string(message);
  }
  emit_state_changed(app);
}

Status refresh_capabilities(AppState& state) {
  return send_worker_request(state, worker_request("capabilities_request"));
}

Result<std::filesystem::path> current_worker_launch(AppState& state) {
  TRY_ASSIGN(
      WorkerLaunch launch,
      resolve_worker_launch(state.paths.data_dir,
                            default_engine_search(state.engine_handles.config.resource_dir)));
  return launch.program;
}

Result<platform::SpawnOptions> build_engine_command(AppState& state) {
  TRY_ASSIGN(
      WorkerLaunch launch,
      resolve_worker_launch(state.paths.data_dir,
                            default_engine_search(state.engine_handles.config.resource_dir)));
  platform::SpawnOptions options = launch_options(launch);
  if (auto settings = lock_state(state.settings);
      settings && !(*settings)->external_ffmpeg_path.empty())
    options.env.emplace_back("BRIVANE_EXTERNAL_FFMPEG", (*settings)->external_ffmpeg_path);
  return options;
}

}  // namespace brivane
