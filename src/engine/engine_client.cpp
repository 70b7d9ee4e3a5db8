#include "engine/engine_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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

constexpr std::string_view kGiveUpText =
    "The inference engine repeatedly stopped. Restart Brivane to try again.";
constexpr uint32_t kGiveUpAfter = 4;
constexpr std::string_view kProbeStoppedText =
    "The inference engine stopped twice while reading this file.";
// A file whose probe was the one the engine was reading at this many exits is not probed again.
constexpr uint32_t kProbeExitsToFail = 2;
// How long the supervisor waits, beyond the pipes' drain, for the reader to handle the last lines.
constexpr milliseconds kEngineLastWordsGrace{2000};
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
  return options;
}

// Probes and work requests are noted with their sending order, so that an exit can be laid at
// the one the engine was reading.
void note_request_sent(EngineHandles& h, const nlohmann::json& request) {
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  const bool probe = name == "media_probe_request";
  const bool work = name == "job_request" || name == "video_job_request" ||
                    name == "edit_job_request" || name == "benchmark_request";
  if (!probe && !work) return;
  const auto data = request.find("data");
  const nlohmann::json members = data == request.end() ? nlohmann::json() : *data;
  auto ledger = lock_state(h.requests);
  if (!ledger) return;
  EngineRequestLedger& l = **ledger;
  const uint64_t number = l.next++;
  if (probe) {
    l.probes.emplace_back(number, read_text_field(members, "media_path"));
  } else {
    l.job_id = read_text_field(members, "job_id");
    l.job_sent = number;
  }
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
  bool wait_for_reader(std::chrono::milliseconds timeout) {
    std::unique_lock held(mutex_);
    return reader_changed_.wait_for(held, timeout, [&] { return reader_done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reader_changed_;
  bool reader_done_ = false;
};

void worker_stdin_writer(std::shared_ptr<RequestChannel> channel, platform::PipeWriter input,
                         std::shared_ptr<ProcessLink> link) {
  while (auto text = channel->pop()) {
    text->push_back('\n');
    if (Status written = input.write_all(*text); !written) {
      std::fprintf(stderr, "could not write to the inference engine: %s\n",
                   format_app_error(written.error()).c_str());
      link->input_failed = true;
      break;
    }
  }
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

// Watches the process until it ends: stops it at shutdown, and when a cancelled job outlives
// the cancel deadline.
ProcessEnd watch_process(AppState& state, AppHandle& app, platform::ChildProcess& child,
                         const ProcessLink& link) {
  EngineHandles& h = state.engine_handles;
  const EngineTimings& timings = h.config.timings;
  ProcessEnd end;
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
    // The poll interval, cut short when the process ends.
    (void)child.wait_for(timings.poll_interval, kEndGroup);
  }
}

// Once the process has ended, before what it wrote is read to the end: no request reaches it
// any more, no job is handed to it (it is no longer "ready"), and its handshake messages still to
// be read count for nothing. Answers the ledger number of the first request it was not sent.
uint64_t note_process_end(AppState& state, uint64_t generation) {
  EngineHandles& h = state.engine_handles;
  {
    // Under the record's lock, which the router holds while it applies a message: a handshake
    // message is either applied before this or dropped after it.
    auto record = lock_state(h.active_job);
    h.worker_ended = generation;
    if (auto runtime = lock_state(state.runtime)) (*runtime)->worker = "unavailable";
  }
  if (auto input = lock_state(h.worker_stdin)) (*input)->reset();
  auto ledger = lock_state(h.requests);
  return ledger ? (*ledger)->next : 0;
}

// What an unexpected exit is laid at: the oldest probe the ended engine had not answered, and
// whether it was sent before the job the engine held (which then never got its turn).
struct ExitBlame {
  std::string probe;
  bool probe_before_job = false;
  bool job_requeued_before = false;
};

// Forgets every request sent to the ended process (the next engine is asked again for the media
// still pending); with `blame`, answers what the exit is laid at.
ExitBlame take_exit_blame(EngineHandles& h, uint64_t sent_before_end,
                          const std::string& job_in_hand, bool blame) {
  ExitBlame found;
  auto ledger = lock_state(h.requests);
  if (!ledger) return found;
  EngineRequestLedger& l = **ledger;
  if (blame && !l.probes.empty() && l.probes.front().first < sent_before_end) {
    found.probe = l.probes.front().second;
    found.probe_before_job =
        job_in_hand.empty() || l.job_id != job_in_hand || l.probes.front().first < l.job_sent;
  }
  std::erase_if(l.probes, [&](const auto& probe) { return probe.first < sent_before_end; });
  found.job_requeued_before = l.requeued_jobs.contains(job_in_hand);
  return found;
}

// Unexpected exits within the exit window, this one included.
uint32_t count_recent_exit(EngineHandles& h) {
  const auto now = Clock::now();
  auto exits = lock_state(h.recent_exits);
  if (!exits) return h.worker_restart_count + 1;
  auto& times = **exits;
  times.push_back(now);
  while (now - times.front() > h.config.timings.exit_window) times.pop_front();
  return static_cast<uint32_t>(times.size());
}

// Settles the job the ended engine held and the probe the exit is laid at. A job the engine never
// confirmed goes back to the queue: once when the engine ended on it, every time when a probe
// sent before it was what the engine was reading. A file whose probe was the one being read at
// two exits is marked failed and not probed again.
void settle_after_exit(AppState& state, const ProcessEnd& end, const std::string& job_in_hand,
                       const std::string& description, const ExitBlame& blame) {
  EngineHandles& h = state.engine_handles;
  auto store = lock_state(state.database);
  if (!store) return;
  bool probe_at_fault = !blame.probe.empty() && blame.probe_before_job;
  if (!job_in_hand.empty()) {
    if (end.forced && job_in_hand == end.forced_job) {
      (void)update_job_outcome(**store, job_in_hand, JobStatus::Cancelled, "",
                               "Cancelled by the user; inference engine restarted.");
      return;
    }
    auto status = job_status(**store, job_in_hand);
    const bool unconfirmed = status && *status && **status == JobStatus::Starting;
    // A job the engine had confirmed is what it was working on.
    if (status && *status && !unconfirmed) probe_at_fault = false;
    bool requeued = false;
    if (unconfirmed && !end.forced && (probe_at_fault || !blame.job_requeued_before)) {
      auto back = requeue_unstarted_job(**store, job_in_hand);
      requeued = back && *back;
      if (requeued && !probe_at_fault) {
        if (auto ledger = lock_state(h.requests)) (*ledger)->requeued_jobs.insert(job_in_hand);
      }
    }
    if (!requeued) (void)mark_job_interrupted(**store, job_in_hand, description);
  }
  if (!probe_at_fault) return;
  uint32_t exits = 0;
  if (auto ledger = lock_state(h.requests)) {
    exits = ++(*ledger)->probe_exits[blame.probe];
    if (exits >= kProbeExitsToFail) (*ledger)->probe_exits.erase(blame.probe);
  }
  if (exits >= kProbeExitsToFail) (void)mark_probe_failed(**store, blame.probe, kProbeStoppedText);
}

void record_worker_exit(const std::shared_ptr<AppState>& owned_state,
                        const std::shared_ptr<AppHandle>& owned_app, uint64_t generation,
                        const ProcessEnd& end, uint64_t sent_before_end) {
  AppState& state = *owned_state;
  AppHandle& app = *owned_app;
  EngineHandles& h = state.engine_handles;
  // A stale supervisor's process is not the one the pid names any more.
  if (h.worker_generation != generation) return;
  h.worker_pid = 0;
  if (h.worker_shutting_down) return;
  ++h.worker_generation;
  if (auto input = lock_state(h.worker_stdin)) (*input)->reset();

  std::optional<AppError> removal_error;
  if (auto record = lock_state(h.active_job)) {
    if (auto removed = remove_job_scratch(**record); !removed) {
      removal_error = removed.error();
      std::fprintf(stderr, "could not remove the temporary directory of job %s: %s\n",
                   (*record)->job_id.c_str(), format_app_error(*removal_error).c_str());
    }
    // The job is settled below in any case. Keeping a record whose folder could not be removed
    // would keep its cancel time too, and every engine started afterwards would be stopped at
    // once for that old cancel; the folder is given up instead.
    **record = ActiveJobRecord{};
  } else {
    removal_error = record.error();
  }

  const std::string exit_text =
      end.input_failed        ? std::string("The inference engine stopped reading its requests")
      : end.output_unreadable ? std::string("The inference engine sent a line that is not UTF-8")
      : end.status            ? "The inference engine " + exit_phrase(*end.status)
                   : "The inference engine could not report its exit status: " + end.error;
  std::string job_in_hand;
  std::string description;
  bool runtime_read = false;
  if (auto runtime = lock_state(state.runtime)) {
    runtime_read = true;
    RuntimeStatus& r = **runtime;
    job_in_hand = std::exchange(r.active_job_id, std::string());
    description = describe_engine_exit(exit_text, r.status_title);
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
  // A request the engine never got (its input had closed) is not what it ended on, nor is
  // anything when the user's cancel stopped it.
  const ExitBlame blame =
      take_exit_blame(h, sent_before_end, job_in_hand, !end.forced && !end.input_failed);
  if (runtime_read) settle_after_exit(state, end, job_in_hand, description, blame);
  emit_state_changed(app);

  milliseconds delay = h.config.timings.restart_unit;
  if (!end.forced) {
    const uint32_t exits = count_recent_exit(h);
    h.worker_restart_count = exits;
    if (exits >= kGiveUpAfter) {
      // A start by hand (the update installer's recovery) begins a fresh count.
      if (auto times = lock_state(h.recent_exits)) (*times)->clear();
      mark_engine_unavailable(state, app, kGiveUpText);
      return;
    }
    delay *= exits;
  }
  if (!h.threads.sleep_unless(delay, h.worker_shutting_down)) return;
  if (auto started = start_worker(owned_state, owned_app); !started)
    mark_engine_unavailable(state, app, format_app_error(started.error()));
}

void worker_exit_supervisor(const std::shared_ptr<AppState>& state,
                            const std::shared_ptr<AppHandle>& app, platform::ChildProcess child,
                            uint64_t generation, const std::shared_ptr<ProcessLink>& link) {
  const ProcessEnd end = watch_process(*state, *app, child, *link);
  EngineHandles& h = state->engine_handles;
  uint64_t sent_before_end = 0;
  if (h.worker_generation == generation && !h.worker_shutting_down) {
    h.worker_pid = 0;
    sent_before_end = note_process_end(*state, generation);
  }
  // What the engine wrote before it ended is read and handled before its exit is recorded (its
  // outcome counts), for a short while at most: a process that escaped its group may hold the
  // pipes open for as long as it likes.
  link->reads->end_reads_after(kEnginePipeDrain);
  (void)link->wait_for_reader(kEnginePipeDrain + kEngineLastWordsGrace);
  record_worker_exit(state, app, generation, end, sent_before_end);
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
    if (!should_forward_worker_message(throttle, facts, read_at)) return;
    // A message the router only forwards, its data already as the event writes it, is not
    // read into a value at all (status lines).
    const WorkerMessageKind& kind = worker_message_kind(facts.type);
    if (!event_data.empty() && only_forwarded(kind)) {
      write_envelope_text(event_text, facts.type, event_data);
      return forward_worker_message(state, app, kind, facts.data.job_id, event_text, generation);
    }
    Result<WorkerEnvelope> envelope = worker_envelope_from_json(line);
    if (!envelope) return invalid();
    handle_worker_message(state, app, std::move(*envelope), generation);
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
  TRY_ASSIGN(auto input, lock_state(state.engine_handles.worker_stdin));
  if (!*input) return fail(AppError::worker("the inference engine is not ready"));
  TRY((*input)->send(std::move(text)));
  // Noted under the sending lock, so the ledger's order is the order the engine reads.
  note_request_sent(state.engine_handles, request);
  return {};
}

void note_probe_answered(AppState& state, std::string_view media_path) {
  auto ledger = lock_state(state.engine_handles.requests);
  if (!ledger) return;
  auto& probes = (*ledger)->probes;
  const auto answered =
      std::ranges::find_if(probes, [&](const auto& probe) { return probe.second == media_path; });
  if (answered != probes.end()) probes.erase(answered);
  if (auto strikes = (*ledger)->probe_exits.find(std::string(media_path));
      strikes != (*ledger)->probe_exits.end())
    (*ledger)->probe_exits.erase(strikes);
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
