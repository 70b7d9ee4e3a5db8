#pragma once

// Where every engine message that passed the reader's checks and the throttle goes: it is
// filtered, applied to the job store and the live status, forwarded to the page, followed up
// (previews, notifications), and after every outcome the queue advances.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "engine/protocol.h"
#include "host/app_handle.h"

namespace brivane {

// The router, on the reader thread of the engine process numbered `generation`. Messages of an
// older or force-stopped process, and messages about the job being cancelled (other than its
// memory readings and its outcome), are dropped. The message is applied under the active-job
// record's lock; a terminal message about the engine's current job then clears the record and
// its scratch folder. After the lock: "worker-message", "state-changed" (not for the frequent
// types), the preview or probe of a finished output, the desktop notification, and the queue's
// advance after `engine_info` and after every outcome.
//
// A message changes only the work the engine holds for us, the active-job record's: a start must
// name it, an outcome or a report on the work (stages, progress, tiles, frames, previews) must
// name it or nothing (then it is about that work) and be of its kind (a job's or a benchmark
// run's). A late or stray one is neither applied nor forwarded, with a line on standard error, so
// a finished row and the status of ended work stay as they ended; an outcome still advances the
// queue, which hands out nothing while a job is live.
// A handshake message that cannot be applied shows the engine unavailable. Any other message
// about the held work that cannot be applied ends that work failed with the error's text (and
// asks the engine to stop it unless it was its outcome), clears it, and advances the queue: the
// engine stays ready.
// False when the message was dropped by these filters, as if it had never come.
bool handle_worker_message(AppState& state, AppHandle& app, WorkerEnvelope envelope,
                           uint64_t generation);

// A line the reader refused whose head names a terminal type (a result nested past the reader's
// limit): when it is the outcome of the held work, that work ends failed with `text`, is
// cleared, and the queue advances; the engine stays ready.
void handle_unreadable_outcome(AppState& state, AppHandle& app, const EnvelopeHead& head,
                               const std::string& text, uint64_t generation);

// A line longer than the reader takes, known by the head read from it as it streamed past. A
// probe answer fails the probe of the file it names with kOverlongMessageText. A message that
// names the held work, or an outcome of its kind that names none, ends that work failed with the
// same text (the engine is asked to stop it unless it was its outcome), and the queue advances.
// Anything else is dropped with a line on standard error.
inline constexpr std::string_view kOverlongMessageText =
    "The inference engine's message was too long to read (over 64 MiB).";
void handle_overlong_line(AppState& state, AppHandle& app, const EnvelopeHead& head,
                          uint64_t generation);

// A probe answer (`media_info` or `media_probe_failed`) the reader refused: the probe of the file
// it names fails with `text`, so the file does not wait for an answer that never comes.
void handle_unreadable_probe_answer(AppState& state, AppHandle& app, const EnvelopeHead& head,
                                    const std::string& text, uint64_t generation);

// Tries again what the store refused (see EngineHandles::store_refused): the outcomes it kept,
// then the queue's advance. A refusal met again sets the flag again.
void retry_store_writes(AppState& state, AppHandle& app);

// What the router does with one engine message type.
struct WorkerMessageKind {
  std::string_view type;
  // Applies the message to the state; null for a type that is only forwarded.
  Status (*apply)(AppState& state, const WorkerEnvelope& envelope) = nullptr;
  // Progress-like: the page needs no new snapshot after it.
  bool frequent = false;
  // Ends the job or benchmark run it names.
  bool terminal = false;
  // Part of the handshake, so it comes before the engine is ready: one that cannot be applied
  // shows the engine unavailable instead of failing a job.
  bool handshake = false;
  // Reports on the job or benchmark run the engine holds (its stages, progress, tiles, frames,
  // previews): it counts only while that work is held.
  bool reports_work = false;
};

// A message that the reader checked and let through, of a kind that is only forwarded (see
// only_forwarded), with its event text already made from the line: the same filters as
// handle_worker_message, then "worker-message" and, unless the kind is frequent,
// "state-changed". Its data need not be read into a value for that. False when it was dropped.
bool forward_worker_message(AppState& state, AppHandle& app, const WorkerMessageKind& kind,
                            std::string_view job_id, std::string_view event_text,
                            uint64_t generation);
// No handler, no outcome, not part of the handshake: the router only passes it to the page.
bool only_forwarded(const WorkerMessageKind& kind);

// The table of every known type, one entry each.
std::span<const WorkerMessageKind> worker_message_kinds();
// The entry of `type`; for an unknown type an entry with an empty name that only forwards.
const WorkerMessageKind& worker_message_kind(std::string_view type);

// Hands the oldest queued job to a ready, idle engine, holding the update-install lock.
Status advance_queue(AppState& state, AppHandle& app);

// The progress-like types after which the page needs no new snapshot.
bool is_frequent_worker_message(std::string_view type);
// The types that end the job or benchmark run they name.
bool is_terminal_worker_message(std::string_view type);

}  // namespace brivane
