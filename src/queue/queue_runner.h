#pragma once

// The one place where a queued job becomes the engine's current job, and the Cancel action.

#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

// The status shown while the next job waits for the store to take writes again (a full disk);
// whatever ends that wait (a Cancel, a retry that finds nothing to start) replaces it.
inline constexpr std::string_view kQueuePausedTitle = "Queue paused";

// Hands the oldest queued job to the engine when no job is current and the engine is ready:
// its scratch folder is prepared through the engine link, the job becomes starting, the live
// status names it and the request is sent. A job whose send fails ends failed (its scratch
// folder removed) and the send error is returned. A job whose stored request cannot be read
// ends failed with the read error and the next queued job is tried.
//
// The caller holds state.queue_runner_lock (the update-install lock), so two runners never
// interleave and no command changes queued work meanwhile.
Status run_zudu_job(AppState& state, AppHandle& app);

// Writes the row changes the store refused before (a full disk) if it takes them now; those it
// still refuses stay kept.
Status store_kept_outcomes(AppState& state);
// The close calls it once the engine's threads have ended, so that a job the engine finished is
// not taken at the next start for one the exit interrupted. What the store still refuses is lost
// with the process: each change is named on standard error.
void store_kept_changes_at_close(AppState& state);

// Cancels every queued job at once and asks the engine to stop the current one, recording
// when the stop was first asked for. A current job whose request is still waiting its turn to be
// sent is taken back instead and ends as a queued job's cancel ends it, without the engine, and
// the queue moves on. Waits for the update-install lock but is not refused during an update.
Status cancel_jobs(AppState& state, AppHandle& app);

}  // namespace brivane
