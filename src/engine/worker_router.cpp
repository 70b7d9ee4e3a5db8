#include "engine/worker_router.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/active_job.h"
#include "engine/engine_client.h"
#include "engine/message_handlers.h"
#include "queue/queue_runner.h"

namespace brivane {

namespace {

std::string message_job_id(const nlohmann::json& data) {
  if (!data.is_object()) return {};
  const auto member = data.find("job_id");
  return member != data.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Removes the finished job's folder and clears the record; a folder that stays is reported in
// the status, and the next job's preparation tries again.
void finish_current(AppState& state, ActiveJobRecord& record) {
  const std::optional<std::filesystem::path> folder = record.scratch_directory;
  Status finished = finish_active_job(record);
  if (finished) {
    if (folder) note_scratch_folder(state, *folder, false);
    return;
  }
  auto runtime = lock_state(state.runtime);
  if (!runtime) return;
  (*runtime)->status_detail =
      "Work stopped. Temporary output cleanup failed: " + format_app_error(finished.error());
}

// A message about the held work that could not be applied must not leave that work running
// forever nor the engine marked failed with nothing to make it ready again: the work ends failed
// with the error's text and, unless the message was its outcome (the engine is done with it),
// is cleared and the engine told to stop it. A failure the store refuses too is kept and stored
// once it takes writes again; other errors met on the way are the same broken state again and
// are only reported.
void end_held_work(AppState& state, ActiveJobRecord& record, const std::string& held,
                   bool benchmark, bool outcome, const std::string& text) {
  if (auto store = lock_state(state.database)) {
    auto status = job_status(**store, held);
    if (status && *status && is_with_engine(**status) &&
        !store_job_outcome(**store, ended_without_output(held, JobStatus::Failed, text)))
      state.engine_handles.store_refused = true;
  }
  if (!outcome && record.job_id == held) finish_current(state, record);
  auto runtime = lock_state(state.runtime);
  if (runtime && (*runtime)->active_job_id == held) {
    (*runtime)->active_job_id.clear();
    (*runtime)->status_title = benchmark ? "Benchmark failed" : "Could not finish";
    (*runtime)->status_detail = text;
    (*runtime)->estimated_remaining_seconds = 0.0;
  }
  if (!outcome)
    (void)send_worker_request(state, worker_request("cancel_request", {{"job_id", held}}));
}

void notify_outcome(AppHandle& app, std::string_view type) {
  if (type == "job_completed" || type == "video_job_completed")
    app.notify("Brivane finished", "Your enhanced media is ready.");
  else if (type == "job_failed")
    app.notify("Brivane could not finish", "Open Brivane to review the error and diagnostics.");
}

// The finished output's preview: an image is rendered, a video probed.
std::optional<nlohmann::json> output_preview_request(const WorkerEnvelope& envelope) {
  if (!envelope.data.is_object()) return std::nullopt;
  const auto output = envelope.data.find("output_path");
  if (output == envelope.data.end() || !output->is_string()) return std::nullopt;
  if (envelope.type == "job_completed") {
    return worker_request("preview_request", {{"image_path", *output}, {"max_dimension", 2048}});
  }
  if (envelope.type == "video_job_completed") {
    return worker_request("media_probe_request",
                          {{"media_path", *output}, {"max_dimension", 2048}});
  }
  return std::nullopt;
}

// Checked under the active-job record's lock, which the exit supervisor holds while it stops an
// engine, so nothing of a stopped or replaced process is applied. While the user's cancel is
// pending only the job's memory readings and its outcome count.
bool listened_to(const AppState& state, const ActiveJobRecord& record,
                 const WorkerMessageKind& kind, std::string_view type, std::string_view job_id,
                 uint64_t generation) {
  if (record.force_stopped || state.engine_handles.worker_generation != generation) return false;
  // An engine that has ended is read to the end for its outcomes, but its handshake would make
  // it look ready to take work.
  if (kind.handshake && state.engine_handles.worker_ended == generation) return false;
  return !(record.cancel_requested_at && job_id == record.job_id && !kind.terminal &&
           type != "video_memory");
}

// The messages that say the engine began a job or a benchmark run.
bool starts_work(std::string_view type) {
  return type == "job_started" || type == "benchmark_started";
}

bool is_benchmark_message(std::string_view type) {
  return type.starts_with("benchmark_");
}

// Whether a message may change the work it is about, which is only ever the work the engine holds
// for us: a start must name it; an outcome, and a report on the work (stages, progress, tiles,
// frames, previews), must name it or nothing and be of its kind. Anything else is late or stray: a
// finished row stays finished, the status of ended work stays as it ended, and the next job is
// not taken for the ended one.
bool about_held_work(const ActiveJobRecord& record, const WorkerMessageKind& kind,
                     std::string_view type, std::string_view job_id) {
  const bool of_its_kind = !record.job_id.empty() && record.benchmark == is_benchmark_message(type);
  if (starts_work(type)) return of_its_kind && job_id == record.job_id;
  if (kind.terminal || kind.reports_work)
    return of_its_kind && (job_id.empty() || job_id == record.job_id);
  return true;
}

void report_ignored(std::string_view what, std::string_view type, std::string_view job_id,
                    const ActiveJobRecord& record) {
  const std::string line = "Ignored " + std::string(what) + " " + std::string(type) + " for " +
                           (job_id.empty() ? std::string("no job id") : std::string(job_id)) +
                           ": the engine holds " +
                           (record.job_id.empty() ? std::string("no work") : record.job_id) + "\n";
  std::fputs(line.c_str(), stderr);
}

// A request that cannot be sent while the engine is being shut down is what the shutdown means,
// not a fault of the engine's.
void report_unavailable(AppState& state, AppHandle& app, const AppError& error) {
  if (state.engine_handles.worker_shutting_down) return;
  mark_engine_unavailable(state, app, format_app_error(error));
}

// The next job could not be handed over because the store refused a write (a full disk): the
// engine is as ready as it was and holds nothing, and the job stays queued for the next advance
// (a start, an outcome) or the user's cancel.
void report_queue_paused(AppState& state, AppHandle& app, const AppError& error) {
  const std::string text = format_app_error(error);
  std::fprintf(stderr, "Could not start the next job: %s\n", text.c_str());
  state.engine_handles.store_refused = true;
  if (auto runtime = lock_state(state.runtime)) {
    (*runtime)->status_title = std::string(kQueuePausedTitle);
    (*runtime)->status_detail = "The next job was not started: " + text;
  }
  emit_state_changed(app);
}

// A paused queue that the advance found nothing left in (its jobs were cancelled or removed
// meanwhile) is no longer paused: the status goes back to the ready engine's. The caller holds
// the queue runner's lock.
void end_empty_pause(AppState& state, AppHandle& app) {
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record || !(*record)->job_id.empty()) return;
  }
  {
    auto runtime = lock_state(state.runtime);
    if (!runtime || (*runtime)->status_title != kQueuePausedTitle || (*runtime)->worker != "ready")
      return;
    (*runtime)->status_title = "Ready";
    (*runtime)->status_detail = "The isolated inference engine is ready.";
  }
  emit_state_changed(app);
}

void advance_or_report(AppState& state, AppHandle& app) {
  Status advanced = [&]() -> Status {
    // Looked at under the runner's lock, so that no other advance starts a job in between.
    TRY_ASSIGN(auto runner, lock_state(state.queue_runner_lock));
    TRY(run_zudu_job(state, app));
    end_empty_pause(state, app);
    return {};
  }();
  if (advanced) return;
  if (advanced.error().kind() == ErrorKind::Database)
    report_queue_paused(state, app, advanced.error());
  else
    report_unavailable(state, app, advanced.error());
}

}  // namespace

namespace {

// Adapts a handler of the message's data to the table's form.
template <Status (*Apply)(AppState&, const nlohmann::json&)>
Status with_data(AppState& state, const WorkerEnvelope& envelope) {
  return Apply(state, envelope.data);
}

Status ready(AppState& state, const WorkerEnvelope&) {
  return apply_worker_ready(state);
}
Status benchmark_stage(AppState& state, const WorkerEnvelope& envelope) {
  return apply_benchmark_stage(state, envelope.type, envelope.data);
}
Status benchmark_cancelled(AppState& state, const WorkerEnvelope&) {
  return apply_benchmark_cancelled(state);
}

constexpr bool kFrequent = true;
constexpr bool kTerminal = true;
constexpr bool kHandshake = true;
constexpr bool kReportsWork = true;

// Every type the router knows; a type missing here is forwarded and changes nothing.
constexpr WorkerMessageKind kMessages[] = {
    // type, handler, frequent, terminal, handshake, reports on the held work
    {"worker_ready", ready, false, false, kHandshake},
    {"engine_info", with_data<apply_engine_info>, false, false, kHandshake},
    {"protocol_error", with_data<apply_protocol_error>, false, false, kHandshake},
    {"capabilities_info", with_data<apply_capabilities_info>, false, false, kHandshake},

    {"media_info", with_data<apply_media_info>},
    {"media_probe_failed", with_data<apply_media_probe_failed>},
    {"media_probe_progress", nullptr, kFrequent},
    {"preview_ready", with_data<apply_preview_ready>},
    {"preview_failed", with_data<apply_preview_failed>},

    {"job_started", with_data<apply_job_started>},
    {"stage_started", with_data<apply_stage_started>, false, false, false, kReportsWork},
    {"stage_progress", nullptr, kFrequent, false, false, kReportsWork},
    {"stage_completed", with_data<apply_stage_completed>, false, false, false, kReportsWork},
    {"progress", with_data<apply_progress>, kFrequent, false, false, kReportsWork},
    {"tile_update", nullptr, kFrequent, false, false, kReportsWork},
    {"live_preview_frame", with_data<apply_live_preview_frame>, kFrequent, false, false,
     kReportsWork},
    {"job_completed", with_data<apply_job_completed>, false, kTerminal},
    {"job_failed", with_data<apply_job_failed>, false, kTerminal},
    {"job_cancelled", with_data<apply_job_cancelled>, false, kTerminal},

    {"video_memory", with_data<apply_video_memory>, kFrequent, false, false, kReportsWork},
    {"video_frame_started", with_data<apply_video_frame_started>, kFrequent, false, false,
     kReportsWork},
    {"video_tile_progress", with_data<apply_video_tile_progress>, kFrequent, false, false,
     kReportsWork},
    {"video_frame_completed", with_data<apply_video_frame_completed>, kFrequent, false, false,
     kReportsWork},
    {"video_stage_progress", with_data<apply_video_stage_progress>, kFrequent, false, false,
     kReportsWork},
    {"video_job_completed", with_data<apply_job_completed>, false, kTerminal},

    {"benchmark_started", with_data<apply_benchmark_started>},
    {"benchmark_progress", with_data<apply_benchmark_progress>, kFrequent, false, false,
     kReportsWork},
    {"benchmark_tile", nullptr, kFrequent, false, false, kReportsWork},
    {"benchmark_preview", nullptr, kFrequent, false, false, kReportsWork},
    {"benchmark_stage_started", benchmark_stage, kFrequent, false, false, kReportsWork},
    {"benchmark_stage_progress", benchmark_stage, kFrequent, false, false, kReportsWork},
    {"benchmark_stage_completed", benchmark_stage, kFrequent, false, false, kReportsWork},
    {"benchmark_completed", with_data<apply_benchmark_completed>, false, kTerminal},
    {"benchmark_failed", with_data<apply_benchmark_failed>, false, kTerminal},
    {"benchmark_cancelled", benchmark_cancelled, false, kTerminal},
};

// What the router does with a type it does not know: nothing but forwarding it.
constexpr WorkerMessageKind kUnknown{};

// Looked up for every line the reader reads (twice for most): an open-addressed table made at
// compile time holds each entry's place, found from the type's length and its first and last
// bytes, so a lookup compares one entry, rarely two, and none for most unknown types.
constexpr std::size_t kSlots = 128;
constexpr uint8_t kNoEntry = 0xff;
static_assert(std::size(kMessages) < kSlots / 2 && std::size(kMessages) < kNoEntry);

constexpr std::size_t slot_of(std::string_view type) {
  return (type.size() * 31 + static_cast<unsigned char>(type.front()) * 7 +
          static_cast<unsigned char>(type.back())) %
         kSlots;
}

constexpr auto kEntryAt = [] {
  std::array<uint8_t, kSlots> slots{};
  slots.fill(kNoEntry);
  for (std::size_t i = 0; i < std::size(kMessages); ++i) {
    std::size_t slot = slot_of(kMessages[i].type);
    while (slots[slot] != kNoEntry) slot = (slot + 1) % kSlots;
    slots[slot] = static_cast<uint8_t>(i);
  }
  return slots;
}();

}  // namespace

std::span<const WorkerMessageKind> worker_message_kinds() {
  return kMessages;
}

const WorkerMessageKind& worker_message_kind(std::string_view type) {
  if (type.empty()) return kUnknown;
  for (std::size_t slot = slot_of(type);; slot = (slot + 1) % kSlots) {
    const uint8_t entry = kEntryAt[slot];
    if (entry == kNoEntry) return kUnknown;
    if (kMessages[entry].type == type) return kMessages[entry];
  }
}

bool only_forwarded(const WorkerMessageKind& kind) {
  return !kind.apply && !kind.terminal && !kind.handshake;
}

bool forward_worker_message(AppState& state, AppHandle& app, const WorkerMessageKind& kind,
                            std::string_view job_id, std::string_view event_text,
                            uint64_t generation) {
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record || !listened_to(state, **record, kind, kind.type, job_id, generation)) return false;
    if (!about_held_work(**record, kind, kind.type, job_id)) {
      report_ignored("the engine's", kind.type, job_id, **record);
      return false;
    }
  }
  app.emit_text("worker-message", event_text);
  if (!kind.frequent) emit_state_changed(app);
  return true;
}

bool is_frequent_worker_message(std::string_view type) {
  return worker_message_kind(type).frequent;
}

bool is_terminal_worker_message(std::string_view type) {
  return worker_message_kind(type).terminal;
}

void retry_store_writes(AppState& state, AppHandle& app) {
  EngineHandles& h = state.engine_handles;
  if (h.worker_shutting_down) return;
  // Cleared first, so that a refusal met from here on, on this thread or another, sets it again.
  h.store_refused = false;
  bool stored = false;
  if (auto store = lock_state(state.database)) {
    // The store's own log may be what fills the disk: copied into the database and cut to
    // nothing, it gives its space back before the kept changes are tried again.
    (void)shrink_store_log(**store);
    const KeptChanges& kept = (*store)->kept();
    const uint64_t before = kept.version();
    if (!store_kept_changes(**store)) h.store_refused = true;
    stored = kept.version() != before;
  }
  if (stored) emit_state_changed(app);
  advance_or_report(state, app);
}

Status advance_queue(AppState& state, AppHandle& app) {
  TRY_ASSIGN(auto runner, lock_state(state.queue_runner_lock));
  return run_zudu_job(state, app);
}

void handle_unreadable_outcome(AppState& state, AppHandle& app, const EnvelopeHead& head,
                               const std::string& text, uint64_t generation) {
  const WorkerMessageKind& kind = worker_message_kind(head.type);
  if (!kind.terminal) return;
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record) return;
    ActiveJobRecord& r = **record;
    if (!listened_to(state, r, kind, head.type, head.job_id, generation)) return;
    if (!about_held_work(r, kind, head.type, head.job_id)) {
      report_ignored("the unreadable", head.type, head.job_id, r);
      return;
    }
    const std::string held = r.job_id;
    const bool benchmark = r.benchmark;
    finish_current(state, r);
    note_engine_answered(state, EngineRequestKind::Work, held);
    end_held_work(state, r, held, benchmark, true, text);
  }
  emit_state_changed(app);
  advance_or_report(state, app);
}

void handle_overlong_line(AppState& state, AppHandle& app, const EnvelopeHead& head,
                          uint64_t generation) {
  const std::string text(kOverlongMessageText);
  if ((head.type == "media_info" || head.type == "media_probe_failed") &&
      !head.media_path.empty()) {
    handle_unreadable_probe_answer(state, app, head, text, generation);
    return;
  }
  const WorkerMessageKind& kind = worker_message_kind(head.type);
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record) return;
    ActiveJobRecord& r = **record;
    if (r.force_stopped || state.engine_handles.worker_generation != generation) return;
    // Only a message that names the held work, or an outcome of its kind that names none, was
    // about it; whatever else it was, the work it was about is not ours to end.
    const bool about_held =
        !r.job_id.empty() &&
        (head.job_id.empty() ? kind.terminal && about_held_work(r, kind, head.type, "")
                             : head.job_id == r.job_id);
    if (!about_held) {
      report_ignored("the over-long", head.type.empty() ? "message" : head.type, head.job_id, r);
      return;
    }
    const std::string held = r.job_id;
    const bool benchmark = r.benchmark;
    if (kind.terminal) {
      finish_current(state, r);
      note_engine_answered(state, EngineRequestKind::Work, held);
    }
    end_held_work(state, r, held, benchmark, kind.terminal, text);
  }
  emit_state_changed(app);
  advance_or_report(state, app);
}

void handle_unreadable_probe_answer(AppState& state, AppHandle& app, const EnvelopeHead& head,
                                    const std::string& text, uint64_t generation) {
  if (head.media_path.empty()) return;
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record || (*record)->force_stopped ||
        state.engine_handles.worker_generation != generation) {
      return;
    }
    if (!store_reported_change(state,
                               ProbeChange{head.media_path, ProbeChange::Kind::Failed, {}, text}))
      return;
  }
  note_probe_answered(state, head.media_path);
  emit_state_changed(app);
}

bool handle_worker_message(AppState& state, AppHandle& app, WorkerEnvelope envelope,
                           uint64_t generation) {
  const WorkerMessageKind& kind = worker_message_kind(envelope.type);
  const bool terminal = kind.terminal;
  Status applied;
  // Set when the router named the engine's work in an outcome that named none; the data was null
  // before when `data_was_null`.
  bool named_job = false;
  bool data_was_null = false;
  bool ignored = false;
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record) return false;
    ActiveJobRecord& r = **record;
    std::string job_id = message_job_id(envelope.data);
    if (!listened_to(state, r, kind, envelope.type, job_id, generation)) return false;
    if (!about_held_work(r, kind, envelope.type, job_id)) {
      // Neither applied nor forwarded: the page would show a late outcome as the job's, a stray
      // start as the running work, or a late stage of ended work as the status. An outcome still
      // advances the queue below, which hands out nothing while a job is live.
      report_ignored("the engine's", envelope.type, job_id, r);
      ignored = true;
    } else {
      if (terminal && job_id.empty()) {
        // The engine works on one job at a time, so an outcome that names none is the outcome of
        // the one it holds: its row gets the outcome and its record is cleared.
        job_id = r.job_id;
        data_was_null = envelope.data.is_null();
        if (data_was_null) envelope.data = nlohmann::json::object();
        if (envelope.data.is_object()) {
          envelope.data["job_id"] = job_id;
          named_job = true;
        }
      }
      const std::string held = r.job_id;
      const bool benchmark = r.benchmark;
      if (kind.apply) applied = kind.apply(state, envelope);
      // Work the engine took up no longer holds the requests behind it back.
      if (applied && starts_work(envelope.type)) note_engine_confirmed(state, job_id);
      if (terminal) finish_current(state, r);
      if (!applied && !kind.handshake) {
        const std::string error = format_app_error(applied.error());
        std::fprintf(stderr, "Could not apply the engine message %s: %s\n", envelope.type.c_str(),
                     error.c_str());
        if (!job_id.empty() && job_id == held)
          end_held_work(state, r, held, benchmark, terminal, error);
      }
    }
    // Whichever work it names, the engine no longer works on it.
    if (terminal) note_engine_answered(state, EngineRequestKind::Work, job_id);
  }
  if (ignored) {
    if (terminal) advance_or_report(state, app);
    return false;
  }
  if (named_job) {
    // The page gets the message as the engine wrote it.
    if (data_was_null)
      envelope.data = nullptr;
    else
      envelope.data.erase("job_id");
  }
  if (!applied) {
    if (kind.handshake) {
      report_unavailable(state, app, applied.error());
    } else {
      emit_state_changed(app);
      advance_or_report(state, app);
    }
    return true;
  }

  const std::string& type = envelope.type;
  const auto follow_up = output_preview_request(envelope);
  app.emit_text("worker-message", envelope_text(envelope));
  if (!kind.frequent) emit_state_changed(app);
  if (follow_up) (void)send_worker_request(state, *follow_up);
  notify_outcome(app, type);
  // After every outcome: the queue runner hands out nothing while the live status names a job.
  if (type == "engine_info" || terminal) advance_or_report(state, app);
  return true;
}

}  // namespace brivane
