#pragma once

// The supervised engine process of the running application: start, requests, the four threads
// (standard-input writer, standard-output reader, standard-error drain, exit supervisor),
// restarts and shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "engine/engine_location.h"
#include "engine/exit_policy.h"
#include "engine/protocol.h"
#include "host/app_handle.h"
#include "platform/process.h"

namespace brivane {

// Starts the engine unless one runs or the application is shutting down. Also installs the
// engine client as the queue's link to the engine on first use. The engine's threads share the
// ownership of the state and the handle, so both outlive every thread that uses them.
Status start_worker(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& app);

// The engine client's link for the queue over this state, as start_worker installs it: requests
// go to the engine's input, a job's scratch folder is kept in the state's active-job record.
std::shared_ptr<EngineLink> make_engine_link(AppState& state);

// Notes in the store that a job's scratch folder exists (`present`), or that it was removed,
// so that one a run leaves behind is removed at the next start. A failure is only reported on
// standard error. The caller may hold the active-job lock; this takes the store's.
void note_scratch_folder(AppState& state, const std::filesystem::path& folder, bool present);

// Queues one request ({"type", "data"}) for the engine in sending order. Worker "the inference
// engine is not ready" while no engine runs; "the inference engine connection closed" once its
// writer has ended; Json when the request cannot be written.
Status send_worker_request(AppState& state, const nlohmann::json& request);

// Tells the engine to shut down and closes its input; never fails, never waits. The exit
// supervisor kills an engine still running after the grace period and restarts nothing.
void shutdown_worker(AppState& state);

// Starts the engine again after shutdown_worker, with the state and handle of the last
// start_worker: the shutdown request is forgotten first. Worker "the inference engine was never
// started" when there was no start, or its owners have gone.
Status restart_worker(AppState& state);

// Waits until every engine thread has ended (after shutdown_worker), which gives the engine its
// shutdown grace and then its kill; false when the time-out passed first (the threads that
// still run keep what they use).
bool wait_for_worker_exit(AppState& state, std::chrono::milliseconds timeout);

// Worker "failed", title "Engine unavailable", the message as detail; then "state-changed".
void mark_engine_unavailable(AppState& state, AppHandle& app, std::string_view message);

// Asks the engine for a new capabilities report; the answer arrives as a message.
Status refresh_capabilities(AppState& state);

// The engine's program as the running application would start it.
Result<std::filesystem::path> current_worker_launch(AppState& state);
// A prepared, not yet started, command for the engine program (the playback converter): the
// launch's arguments, PYTHONUNBUFFERED, PYTHONPATH and working folder when set, and
// BRIVANE_EXTERNAL_FFMPEG when the settings name an FFmpeg. Streams are the caller's.
Result<platform::SpawnOptions> build_engine_command(AppState& state);

// Why the reader stopped: the end of the stream (or a newer generation), or a line that is not
// UTF-8, after which the engine's output is no longer read and the engine must be stopped.
enum class ReaderEnd : uint8_t { EndOfStream, NotUtf8 };

// The standard-output reader's body: splits, parses, checks the generation, throttles and routes
// each line until the end of the stream, a line that is not UTF-8, or a newer generation.
ReaderEnd worker_stdout_reader(AppState& state, AppHandle& app, platform::PipeReader output,
                               uint64_t generation);

// The engine answered a request (or its answer could not be read): it is no longer in the
// engine's hands, exits met on it are forgotten, and requests held back for their turn may go.
// `key` names the probe's media path or the work's id; empty, the oldest of its kind.
void note_engine_answered(AppState& state, EngineRequestKind kind, std::string_view key = {});
void note_probe_answered(AppState& state, std::string_view media_path);
// The engine said it started this job or benchmark run.
void note_engine_confirmed(AppState& state, std::string_view job_id);
// The engine refused with protocol_error: it answered the oldest of its handshake and
// capabilities requests still unanswered.
void note_engine_refused(AppState& state);

// Probe or work requests that will not be asked for again (their files left the media list, their
// jobs ended or were cancelled), named by `keys`: copies held back for their turn are dropped,
// those the engine has (its answer or its exit settles them) no longer hold the requests behind
// them back, and the exits met on each are forgotten. Answers how many had a copy dropped while
// the engine has none.
std::size_t withdraw_engine_requests(AppState& state, EngineRequestKind kind,
                                     const std::vector<std::string>& keys);

}  // namespace brivane
