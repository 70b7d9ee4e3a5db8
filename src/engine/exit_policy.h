#pragma once

// What an engine's unexpected end leads to: what it is laid at, how the job it held is settled,
// which file is failed, whether the next engine gets its requests one at a time, whether the end
// counts toward giving up and how long to wait before the next start. Plain values in, decisions
// out; the supervisor gathers the values and carries the decisions out.
//
// An end is laid at a request only when the engine held it alone: it had read it, it had answered
// everything else, and it was sent once the handshake and capabilities answers were in. The next
// engine gets that request alone, and a second end laid at it while it was alone with the engine
// sets it aside (a file's probe fails, a job that went back to the queue once is interrupted).
// An engine that answered a probe or work before it ended works: its end never counts toward
// giving up. Other ends count (those of an engine that answers nothing are its fault, not its
// requests'), but an end that sets its request aside never does: its cause will not come again.
// Counted ends laid at nothing give up at the fourth within the window; those with probes or
// work out give up at the fourth in a row, however far apart, since an engine slow to start
// would otherwise go on failing its requests for ever.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivane {

inline constexpr std::string_view kProbeStoppedText =
    "The inference engine stopped twice while reading this file.";
inline constexpr std::string_view kEngineGiveUpText =
    "The inference engine repeatedly stopped. Restart Brivane to try again.";

enum class EngineRequestKind : uint8_t { Handshake, Capabilities, Probe, Work };

// A request whose end an exit may be laid at: the kind and what it names (a probe's media path,
// a job's or benchmark run's id; empty for the handshake and capabilities).
using EngineRequestKey = std::pair<EngineRequestKind, std::string>;

// One request the ended engine was sent.
struct SentRequest {
  EngineRequestKey key;
  bool answered = false;
  // The engine read it from its input (false: still there, or never written).
  bool received = true;
  // Sent once the engine's handshake and capabilities answers were in.
  bool sent_when_ready = false;
  // No other probe or work was out with the engine at any time while it was.
  bool alone = false;
};

enum class EngineEnd : uint8_t {
  Exited,
  // Stopped because the user's cancel went unanswered.
  CancelStop,
  // Stopped because a request could not be written to it.
  InputFailed,
  // Stopped because a line of its output was not UTF-8.
  OutputUnreadable,
};

// What outlives one engine: earlier ends laid at requests, the requests the next engine gets one
// at a time, and the counted ends of the recent past.
struct ExitMemory {
  // Ends laid at each file's probe.
  std::map<std::string, uint32_t> probe_exits;
  // Jobs queued again after an end laid at them.
  std::set<std::string> requeued_jobs;
  // Requests out at an end laid at nothing, or that an end was laid at, not answered since: each
  // goes to the engine alone (see send_policy.h).
  std::set<EngineRequestKey> one_at_a_time;
  // When the counted ends happened, oldest first.
  std::vector<std::chrono::steady_clock::time_point> counted_exits;
  // Counted ends with probes or work out, since the last engine that answered any.
  uint32_t ends_without_answers = 0;
};

struct EngineExitFacts {
  // In sending order.
  std::vector<SentRequest> requests;
  // The job or benchmark run the engine held, and whether it had confirmed it.
  std::string job_in_hand;
  bool job_confirmed = false;
  EngineEnd end = EngineEnd::Exited;
  // For a cancel stop: the job it was for.
  std::string stopped_job;
  ExitMemory memory;
  std::chrono::steady_clock::time_point now;
  // Counted ends this close together count toward giving up.
  std::chrono::milliseconds window{60000};
  // The n-th counted end within the window waits n units before the restart; others one unit.
  std::chrono::milliseconds restart_unit{1000};
};

enum class JobSettlement : uint8_t { None, Cancelled, Interrupted, Queued };

struct EngineExitDecision {
  std::optional<EngineRequestKey> laid_at;
  JobSettlement job = JobSettlement::None;
  // The file whose probe is failed with kProbeStoppedText; empty for none.
  std::string failed_probe;
  // Whether this end counts toward giving up.
  bool counted = false;
  // Counted ends within the window, this one included when counted, or the counted ends with
  // probes or work out in a row, whichever is more.
  uint32_t recent_exits = 0;
  bool give_up = false;
  // Before the next start (none when giving up).
  std::chrono::milliseconds delay{0};
  ExitMemory memory;
};

// The fourth counted end within the window, or in a row with work out, gives up.
inline constexpr uint32_t kExitsToGiveUp = 4;

EngineExitDecision decide_engine_exit(const EngineExitFacts& facts);

}  // namespace brivane
