#include "engine/send_policy.h"

#include <optional>

namespace brivane {

namespace {

bool is_suspect(const ExitMemory& memory, const EngineRequestKey& key) {
  return memory.one_at_a_time.contains(key);
}

// An end was laid at it before: it goes after the suspects whose end was laid at nothing, which
// are mostly innocent, so that an engine's answers come before its next end on it.
bool end_laid_at(const ExitMemory& memory, const EngineRequestKey& key) {
  if (key.first == EngineRequestKind::Probe) return memory.probe_exits.contains(key.second);
  return memory.requeued_jobs.contains(key.second);
}

}  // namespace

SendDecision decide_sending(const SendFacts& facts) {
  static const ExitMemory kNoMemory;
  const ExitMemory& memory = facts.memory ? *facts.memory : kNoMemory;
  SendDecision d;
  const bool capabilities_due =
      facts.awaiting_capabilities &&
      (facts.capabilities_asked_at == std::chrono::steady_clock::time_point{} ||
       facts.now - facts.capabilities_asked_at < facts.probe_turn);
  // Without suspects nothing out holds anything back, and none can become one before the engine
  // ends (only its end names them, and clears what was out): everything held goes at once, in
  // order, without a look at what is out, which is every probe of a folder just added.
  if (memory.one_at_a_time.empty()) {
    if (!capabilities_due)
      for (std::size_t i = 0; i < facts.held.size(); ++i) d.send.push_back(i);
    return d;
  }
  // Something the engine is still taken to be working on: a suspect goes only once nothing is.
  bool busy = false;
  // A suspect out on its turn: nothing else goes meanwhile.
  bool turn = false;
  for (std::size_t i = 0; i < facts.out.size(); ++i) {
    const OutRequest& r = facts.out[i];
    if (r.withdrawn) continue;
    // A probe unanswered this long is left pending, as one the engine never answers; a job goes
    // on until its outcome.
    const bool probe = r.key.first == EngineRequestKind::Probe;
    const bool overdue = probe && facts.now - r.sent_at >= facts.probe_turn;
    if (!overdue) busy = true;
    if (r.set_aside) continue;
    const bool suspect = is_suspect(memory, r.key);
    if (overdue || (suspect && r.confirmed)) {
      d.stop_holding.push_back(i);
      continue;
    }
    if (suspect) turn = true;
  }
  if (capabilities_due || turn || facts.held.empty()) return d;

  std::optional<std::size_t> first_suspect;
  bool first_is_laid_at = false;
  for (std::size_t i = 0; i < facts.held.size(); ++i) {
    const EngineRequestKey& key = facts.held[i];
    if (!is_suspect(memory, key)) {
      d.send.push_back(i);
      continue;
    }
    const bool laid_at = end_laid_at(memory, key);
    if (!first_suspect || (first_is_laid_at && !laid_at)) {
      first_suspect = i;
      first_is_laid_at = laid_at;
    }
  }
  // Alone: once nothing else is out, and after what goes at once has been answered.
  if (d.send.empty() && !busy && first_suspect) d.send.push_back(*first_suspect);
  return d;
}

}  // namespace brivane
