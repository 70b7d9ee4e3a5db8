#pragma once

#include <optional>
#include <string>

#include "engine/protocol.h"

namespace brivane {

// Thins the engine's frequent progress messages before any lock is taken: each kind passes at
// most once per its interval, messages that report completion always pass, and stage iteration
// messages never do. One per reader thread; it never delays, it only passes or drops.
struct WorkerMessageThrottle {
  std::string last_job_id;
  std::optional<Instant> progress_at;
  std::optional<Instant> tile_preview_at;
  std::optional<Instant> frame_started_at;
  std::optional<Instant> frame_progress_at;
  std::optional<Instant> frame_preview_at;
  std::optional<Instant> benchmark_progress_at;
};

// True to hand the envelope on to the router, false to drop it. `now` is the reader's monotonic
// time for this envelope.
bool should_forward_worker_message(WorkerMessageThrottle& throttle, const WorkerEnvelope& envelope,
                                   Instant now);

}  // namespace brivane
