#include "engine/exit_policy.h"

#include <algorithm>

namespace brivane {

namespace {

bool is_work_kind(EngineRequestKind kind) {
  return kind == EngineRequestKind::Probe || kind == EngineRequestKind::Work;
}

// The one request the engine held alone, if there was one. The user's cancel ends it whatever it
// held. An input that could no longer be written (the engine may have been ending on what it read)
// is laid like any end: what the engine never read is not among what it held.
std::optional<EngineRequestKey> lay_exit(const EngineExitFacts& facts,
                                         const std::vector<const SentRequest*>& open) {
  if (facts.end == EngineEnd::CancelStop) return {};
  if (open.size() != 1) return {};
  const SentRequest& only = *open.front();
  if (!is_work_kind(only.key.first) || !only.sent_when_ready) return {};
  return only.key;
}

bool was_alone(const EngineExitFacts& facts, const EngineRequestKey& key) {
  return std::ranges::any_of(facts.requests,
                             [&](const SentRequest& r) { return r.key == key && r.alone; });
}

JobSettlement settle_job(const EngineExitFacts& facts,
                         const std::optional<EngineRequestKey>& laid_at, ExitMemory& memory) {
  const std::string& job = facts.job_in_hand;
  if (job.empty()) return JobSettlement::None;
  if (facts.end == EngineEnd::CancelStop && job == facts.stopped_job)
    return JobSettlement::Cancelled;
  if (facts.job_confirmed) return JobSettlement::Interrupted;
  const EngineRequestKey key{EngineRequestKind::Work, job};
  const bool received = std::ranges::any_of(
      facts.requests, [&](const SentRequest& r) { return r.key == key && r.received; });
  // Never read: it did not have its turn.
  if (!received) return JobSettlement::Queued;
  if (facts.end == EngineEnd::CancelStop) return JobSettlement::Interrupted;
  if (laid_at != key) return JobSettlement::Queued;
  // Ended on it twice, the second time alone with it: it is set aside.
  if (memory.requeued_jobs.contains(job) && was_alone(facts, key)) {
    memory.requeued_jobs.erase(job);
    return JobSettlement::Interrupted;
  }
  memory.requeued_jobs.insert(job);
  return JobSettlement::Queued;
}

}  // namespace

EngineExitDecision decide_engine_exit(const EngineExitFacts& facts) {
  EngineExitDecision d;
  d.memory = facts.memory;
  ExitMemory& memory = d.memory;

  std::vector<const SentRequest*> open;
  for (const SentRequest& r : facts.requests)
    if (r.received && !r.answered) open.push_back(&r);
  d.laid_at = lay_exit(facts, open);
  d.job = settle_job(facts, d.laid_at, memory);

  if (d.laid_at && d.laid_at->first == EngineRequestKind::Probe) {
    const std::string& path = d.laid_at->second;
    // Failed only for ends it caused alone: the first one it may have shared with requests
    // answered before it, the second came while nothing else was out.
    uint32_t& exits = memory.probe_exits[path];
    if (exits >= 1 && was_alone(facts, *d.laid_at)) {
      memory.probe_exits.erase(path);
      d.failed_probe = path;
    } else {
      exits = 1;
    }
  }

  const bool cancel_stop = facts.end == EngineEnd::CancelStop;
  // Dealt with: the request is the one the exit is laid at and is settled by it.
  const bool dealt_with = d.laid_at && (d.laid_at->first == EngineRequestKind::Probe ||
                                        d.laid_at->second == facts.job_in_hand);
  const bool set_aside =
      !d.failed_probe.empty() || (dealt_with && d.laid_at->first == EngineRequestKind::Work &&
                                  d.job == JobSettlement::Interrupted);
  if (!cancel_stop) {
    if (!d.laid_at) {
      // After an end laid at nothing, what was out is given to the next engine one request at a
      // time, so that an end on one of them is laid exactly.
      for (const SentRequest* r : open)
        if (is_work_kind(r->key.first)) memory.one_at_a_time.insert(r->key);
    } else if (dealt_with && !set_aside) {
      // And the request an end was laid at goes to the next engine alone.
      memory.one_at_a_time.insert(*d.laid_at);
    }
  }
  if (!d.failed_probe.empty())
    memory.one_at_a_time.erase({EngineRequestKind::Probe, d.failed_probe});
  if (d.job == JobSettlement::Interrupted || d.job == JobSettlement::Cancelled)
    memory.one_at_a_time.erase({EngineRequestKind::Work, facts.job_in_hand});

  auto& times = memory.counted_exits;
  std::erase_if(times, [&](auto t) { return facts.now - t > facts.window; });
  const bool answered_work = std::ranges::any_of(
      facts.requests, [](const SentRequest& r) { return r.answered && is_work_kind(r.key.first); });
  const bool work_out =
      std::ranges::any_of(open, [](const SentRequest* r) { return is_work_kind(r->key.first); });
  d.counted = !cancel_stop && !answered_work && !set_aside;
  if (answered_work) memory.ends_without_answers = 0;
  if (d.counted) {
    times.push_back(facts.now);
    if (work_out) ++memory.ends_without_answers;
  }
  d.recent_exits = std::max(static_cast<uint32_t>(times.size()), memory.ends_without_answers);
  if (d.counted && d.recent_exits >= kExitsToGiveUp) {
    d.give_up = true;
    // A start by hand (the update installer's recovery) begins a fresh count.
    times.clear();
    memory.ends_without_answers = 0;
    return d;
  }
  d.delay = d.counted ? facts.restart_unit * d.recent_exits : facts.restart_unit;
  return d;
}

}  // namespace brivane
