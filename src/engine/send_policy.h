#pragma once

// Which of the probes and work held back may go to the engine now. Plain values in, decisions
// out; the engine client gathers the values and carries the decisions out whenever they may have
// changed: a request sent, answered, confirmed or withdrawn, and at each poll of the engine's
// supervisor, since a turn also ends when its time is up.
//
// A new engine gets no probe and no work before its capabilities answer, so that an engine that
// ends right after it is not taken to have ended on them; an answer that never comes stops
// holding them back after `probe_turn`. Requests an earlier end may have been
// caused by (the suspects) then go one at a time, each alone with the engine, so that a second end
// is laid exactly: those out at an end laid at nothing first, then those an end was laid at, in
// sending order, each once nothing else is out. Other requests go at once, except while a suspect
// has its turn. A turn ends when the request is answered or withdrawn, a probe's also when it has
// been out `probe_turn` (an engine that never answers it keeps it pending, as it would outside the
// turns), and a job's when the engine confirms it started it. A probe out that long no longer
// keeps a suspect from its turn either; a job does until its outcome.

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/exit_policy.h"

namespace brivane {

// A probe or work request sent to the current engine and not answered.
struct OutRequest {
  EngineRequestKey key;
  std::chrono::steady_clock::time_point sent_at;
  // Work the engine said it started.
  bool confirmed = false;
  // Its file left the media list, or its job ended, after it was sent.
  bool withdrawn = false;
  // It already stopped holding the others back.
  bool set_aside = false;
};

struct SendFacts {
  // No capabilities answer yet from the current engine.
  bool awaiting_capabilities = false;
  // When the capabilities request went; the epoch while it has not. Unanswered for `probe_turn`,
  // it holds nothing back any more: an engine that never answers it would hold everything.
  std::chrono::steady_clock::time_point capabilities_asked_at{};
  std::span<const OutRequest> out;
  // Probe and work requests held back, in sending order.
  std::span<const EngineRequestKey> held;
  // The suspects (`one_at_a_time`) and the ends laid at each (`probe_exits`, `requeued_jobs`).
  const ExitMemory* memory = nullptr;
  std::chrono::steady_clock::time_point now;
  std::chrono::milliseconds probe_turn{30000};
};

struct SendDecision {
  // Places in `held` of the requests to send now, in the order to send them.
  std::vector<std::size_t> send;
  // Places in `out` of the requests that stop holding the others back now.
  std::vector<std::size_t> stop_holding;
};

SendDecision decide_sending(const SendFacts& facts);

}  // namespace brivane
