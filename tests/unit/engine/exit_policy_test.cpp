/*
 * Checks decide_engine_exit, which works out what follows from the end of an engine process: which
 * request it is laid at, what becomes of the job in hand, whether the exit is counted, how long to
 * wait before a restart and when to give up. Its input is the list of requests with their state,
 * the way the engine ended and a memory of earlier ends; its result holds the decisions and the
 * memory for the next time. Small helpers build requests in each state, and one table gives facts,
 * memory before, decisions and memory after.
 */
#include "engine/exit_policy.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = EngineRequestKind;
using Keys = std::set<EngineRequestKey>;

// A key is a kind together with a text, so a probe and a job with the same text remain two
// different entries in the set of requests that go one at a time.
EngineRequestKey probe_key(const std::string& path) {
  return {Kind::Probe, path};
}
EngineRequestKey work_key(const std::string& id) {
  return {Kind::Work, id};
}

// What the engine was sent, as the ledger gives it.
SentRequest answered(EngineRequestKey key) {
  // Marked as received too, since the engine must have read a request to answer it.
  return {.key = std::move(key), .answered = true, .received = true, .sent_when_ready = true};
}
SentRequest open(EngineRequestKey key) {
  // Read by the engine but not answered, so the engine may have ended on it. A single request in
  // this state, with the capabilities answered, is what an exit is normally laid at.
  return {.key = std::move(key), .answered = false, .received = true, .sent_when_ready = true};
}
// Sent with the capabilities request, before its answer.
SentRequest open_before_ready(EngineRequestKey key) {
  SentRequest r = open(std::move(key));
  // With this flag off a lone probe is not blamed, because the exit may belong to the capabilities
  // request. The probe is only noted to go one at a time from then on.
  r.sent_when_ready = false;
  return r;
}
// Out with nothing else beside it while it was out (its turn alone).
SentRequest alone(EngineRequestKey key) {
  SentRequest r = open(std::move(key));
  // Decides what a second exit means. A probe that was alone is set aside as failed, and an
  // unconfirmed job that was alone is interrupted; if others were sent beside them, both get
  // another turn.
  r.alone = true;
  return r;
}
// Written, but still in the engine's input when it ended (or never written).
SentRequest unread(EngineRequestKey key) {
  SentRequest r = open(std::move(key));
  // A request the engine never read cannot have ended it, so it is never laid at one of these and
  // does not count as work that was out.
  r.received = false;
  return r;
}

// Answers to these two do not show that the engine can work. An engine that answered only them
// still counts as having answered nothing, unlike one that has also answered a probe.
const SentRequest kHandshake = answered({Kind::Handshake, ""});
const SentRequest kCapabilities = answered({Kind::Capabilities, ""});
// A good file's probe the engine answered before it ended.
const SentRequest kGoodAnswer = answered({Kind::Probe, "good"});

TEST(ExitPolicyTest, EachSituationLeadsToItsDecisions) {
  // A fixed time instead of the clock keeps the ages exact, and it is large enough that
  // subtracting seconds from it stays well above zero.
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // One row of the table. The members up to in_a_row are input, the rest is what must come out.
  // Rows name only the members that differ from the defaults, and designated initialisers have to
  // follow the order of declaration, so a member moved here means reordering the rows.
  struct Case {
    const char* name;
    std::vector<SentRequest> requests;
    // May be set without a matching work request: a job held back for its turn is in hand but was
    // never sent, and it must be queued again.
    std::string job_in_hand = {};
    bool confirmed = false;
    EngineEnd end = EngineEnd::Exited;
    // The job the user cancelled. Only if it is also the job in hand does that job end as
    // cancelled; with j stopped and k in hand, k is interrupted.
    std::string stopped_job = {};
    // Memory before: exits at each probe, jobs queued again, requests going one at a time, and
    // the counted exits as seconds before now.
    std::map<std::string, uint32_t> probe_exits = {};
    // Jobs that already had one exit laid at them. A job beside another file's probe is queued
    // again without being entered, as that exit is not laid at it.
    std::set<std::string> requeued = {};
    Keys one_at_a_time = {};
    // Oldest first. Only exits within the window of 60 seconds matter: for 70, 61 and 10 seconds
    // ago just the last one is left, and with the present exit the count is 2.
    std::vector<int> counted_ago = {};
    // Counted ends with work out since an engine last answered any.
    uint32_t in_a_row = 0;

    // Stays empty when the cause is open, for example with two probes out or when the user's
    // cancel stopped the engine. Unread requests do not blur it: with probe a read and job j still
    // in the input, the exit is laid at a.
    std::optional<EngineRequestKey> laid_at = {};
    // None means that no job was in hand. In these rows a confirmed job is not queued again: it
    // ends as interrupted, or as cancelled when the user stopped it.
    JobSettlement job = JobSettlement::None;
    // Set at the second exit on a probe that was alone. The file then leaves both the exit counts
    // and the set of requests going one at a time.
    std::string failed_probe = {};
    // An exit can be laid at a probe and still be counted, if the engine had answered no work
    // before. One that sets a file aside or interrupts a job is not counted, even without answers.
    bool counted = false;
    // Includes the present exit only if it is counted: three earlier ones within the minute give 4
    // with a counted exit, but stay at 3 when this exit is laid at a probe after a good answer.
    uint32_t recent = 0;
    // True once the count reaches 4. Counted ends in a row with work out can reach it too, even
    // when they lie far apart: exits 200, 130 and 65 seconds ago are all outside the window, yet 3
    // in a row and this one make 4. That catches an engine too slow to fail four times in a
    // minute.
    bool give_up = false;
    // Restart units.
    int delay = 1;
    // What the memory must hold afterwards. Leaving these out of a row is a check as well: it
    // requires that entries from before are gone, as for an interrupted job, which leaves both
    // sets.
    std::map<std::string, uint32_t> probe_exits_after = {};
    std::set<std::string> requeued_after = {};
    // When several requests were out, all that may have caused the exit go in here, so that the
    // next exit can be laid at one of them. With probes a and b out both are entered, while the
    // count for a stays at 1.
    Keys one_at_a_time_after = {};
    // Grows by one for a counted end with work out. It returns to 0 when the engine had answered
    // work or when giving up, and an exit that sets a file aside leaves it alone: 2 stays 2.
    uint32_t in_a_row_after = 0;
  };
  // Two rows show the course for a bad file. At the first exit, probe a gets a count of 1 and has
  // to go alone. At the second exit, with a alone, a is reported as failed and its entries are
  // removed, while b keeps its place among those going one at a time.
  const Case cases[] = {
      {.name = "an idle engine",
       .requests = {kHandshake, kCapabilities},
       .counted = true,
       .recent = 1},
      {.name = "its handshake unanswered",
       .requests = {open({Kind::Handshake, ""})},
       .counted = true,
       .recent = 1},
      {.name = "one probe out after a good answer, the first exit on it",
       .requests = {kHandshake, kCapabilities, kGoodAnswer, open(probe_key("a"))},
       .laid_at = probe_key("a"),
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a")}},
      {.name = "one probe out from an engine that answered nothing, the first exit on it",
       .requests = {kHandshake, kCapabilities, open(probe_key("a"))},
       .laid_at = probe_key("a"),
       .counted = true,
       .recent = 1,
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a")},
       .in_a_row_after = 1},
      {.name = "one probe alone with the engine, the second exit on it",
       .requests = {kHandshake, kCapabilities, alone(probe_key("a"))},
       .probe_exits = {{"a", 1}},
       .one_at_a_time = {probe_key("a"), probe_key("b")},
       .laid_at = probe_key("a"),
       .failed_probe = "a",
       .one_at_a_time_after = {probe_key("b")}},
      {.name = "the second exit on a probe that others were sent beside (its turn ran out)",
       .requests = {kHandshake, kCapabilities, open(probe_key("a")), kGoodAnswer},
       .probe_exits = {{"a", 1}},
       .one_at_a_time = {probe_key("a")},
       .laid_at = probe_key("a"),
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a")}},
      {.name = "a probe answered late beside the probe that ends it",
       .requests = {kHandshake, kCapabilities, answered(probe_key("a")), open(probe_key("b"))},
       .laid_at = probe_key("b"),
       .probe_exits_after = {{"b", 1}},
       .one_at_a_time_after = {probe_key("b")}},
      {.name = "a slow probe beside one answered just before the end",
       .requests = {kHandshake, kCapabilities, open(probe_key("slow")), answered(probe_key("bad"))},
       .laid_at = probe_key("slow"),
       .probe_exits_after = {{"slow", 1}},
       .one_at_a_time_after = {probe_key("slow")}},
      {.name = "a probe sent before the capabilities answer (exit right after it)",
       .requests = {kHandshake, kCapabilities, open_before_ready(probe_key("a"))},
       .counted = true,
       .recent = 1,
       .one_at_a_time_after = {probe_key("a")},
       .in_a_row_after = 1},
      {.name = "a probe still in the engine's input",
       .requests = {kHandshake, kCapabilities, unread(probe_key("a"))},
       .counted = true,
       .recent = 1},
      {.name = "two probes out",
       .requests = {kHandshake, kCapabilities, open(probe_key("a")), open(probe_key("b"))},
       .probe_exits = {{"a", 1}},
       .counted = true,
       .recent = 1,
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a"), probe_key("b")},
       .in_a_row_after = 1},
      {.name = "a probe beside an unanswered capabilities request",
       .requests = {kHandshake, open({Kind::Capabilities, ""}), open(probe_key("a"))},
       .counted = true,
       .recent = 1,
       .one_at_a_time_after = {probe_key("a")},
       .in_a_row_after = 1},
      {.name = "a job never confirmed, the first exit on it",
       .requests = {kHandshake, kCapabilities, kGoodAnswer, open(work_key("j"))},
       .job_in_hand = "j",
       .laid_at = work_key("j"),
       .job = JobSettlement::Queued,
       .requeued_after = {"j"},
       .one_at_a_time_after = {work_key("j")}},
      {.name = "a job never confirmed alone with the engine, the second exit on it",
       .requests = {kHandshake, kCapabilities, alone(work_key("j"))},
       .job_in_hand = "j",
       .requeued = {"j"},
       .one_at_a_time = {work_key("j")},
       .laid_at = work_key("j"),
       .job = JobSettlement::Interrupted},
      {.name = "the second exit on a job never confirmed that others were sent beside",
       .requests = {kHandshake, kCapabilities, kGoodAnswer, open(work_key("j"))},
       .job_in_hand = "j",
       .requeued = {"j"},
       .one_at_a_time = {work_key("j")},
       .laid_at = work_key("j"),
       .job = JobSettlement::Queued,
       .requeued_after = {"j"},
       .one_at_a_time_after = {work_key("j")}},
      {.name = "a confirmed job alone",
       .requests = {kHandshake, kCapabilities, answered(probe_key("a")), open(work_key("j"))},
       .job_in_hand = "j",
       .confirmed = true,
       .laid_at = work_key("j"),
       .job = JobSettlement::Interrupted},
      {.name = "a job never confirmed beside another file's probe",
       .requests = {kHandshake, kCapabilities, open(probe_key("a")), open(work_key("j"))},
       .job_in_hand = "j",
       .job = JobSettlement::Queued,
       .counted = true,
       .recent = 1,
       .one_at_a_time_after = {probe_key("a"), work_key("j")},
       .in_a_row_after = 1},
      {.name = "a confirmed job beside another file's probe",
       .requests = {kHandshake, kCapabilities, open(work_key("j")), open(probe_key("a"))},
       .job_in_hand = "j",
       .confirmed = true,
       .job = JobSettlement::Interrupted,
       .counted = true,
       .recent = 1,
       .one_at_a_time_after = {probe_key("a")},
       .in_a_row_after = 1},
      {.name = "a job still in the engine's input",
       .requests = {kHandshake, kCapabilities, unread(work_key("j"))},
       .job_in_hand = "j",
       .requeued = {"j"},
       .job = JobSettlement::Queued,
       .counted = true,
       .recent = 1,
       .requeued_after = {"j"}},
      {.name = "a job held back for its turn",
       .requests = {kHandshake, kCapabilities, alone(probe_key("a"))},
       .job_in_hand = "j",
       .one_at_a_time = {probe_key("a"), work_key("j")},
       .laid_at = probe_key("a"),
       .job = JobSettlement::Queued,
       .counted = true,
       .recent = 1,
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a"), work_key("j")},
       .in_a_row_after = 1},
      {.name = "the user's cancel stops the job's engine",
       .requests = {kHandshake, kCapabilities, open(work_key("j"))},
       .job_in_hand = "j",
       .confirmed = true,
       .end = EngineEnd::CancelStop,
       .stopped_job = "j",
       .counted_ago = {10},
       .job = JobSettlement::Cancelled,
       .recent = 1},
      {.name = "a cancel stop while another job is in hand",
       .requests = {kHandshake, kCapabilities, open(work_key("k"))},
       .job_in_hand = "k",
       .end = EngineEnd::CancelStop,
       .stopped_job = "j",
       .job = JobSettlement::Interrupted},
      {.name = "an engine that stopped reading its input, one probe never read",
       .requests = {kHandshake, kCapabilities, unread(probe_key("a"))},
       .end = EngineEnd::InputFailed,
       .counted = true,
       .recent = 1},
      {.name = "an input that failed as the engine ended on the probe it read",
       .requests = {kHandshake, kCapabilities, kGoodAnswer, open(probe_key("a")),
                    unread(work_key("j"))},
       .job_in_hand = "j",
       .end = EngineEnd::InputFailed,
       .laid_at = probe_key("a"),
       .job = JobSettlement::Queued,
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a")}},
      {.name = "output that is not UTF-8 during a confirmed job",
       .requests = {kHandshake, kCapabilities, open(work_key("j"))},
       .job_in_hand = "j",
       .confirmed = true,
       .end = EngineEnd::OutputUnreadable,
       .laid_at = work_key("j"),
       .job = JobSettlement::Interrupted},
      {.name = "the third exit laid at nothing within a minute",
       .requests = {kHandshake, kCapabilities},
       .counted_ago = {20, 10},
       .counted = true,
       .recent = 3,
       .delay = 3},
      {.name = "the fourth exit laid at nothing within a minute",
       .requests = {kHandshake},
       .counted_ago = {50, 30, 10},
       .counted = true,
       .recent = 4,
       .give_up = true,
       .delay = 0},
      {.name = "exits laid at nothing more than a minute ago",
       .requests = {kHandshake, kCapabilities},
       .counted_ago = {70, 61, 10},
       .counted = true,
       .recent = 2,
       .delay = 2},
      {.name = "an exit laid at a probe after good answers and three exits laid at nothing",
       .requests = {kHandshake, kCapabilities, kGoodAnswer, open(probe_key("a"))},
       .counted_ago = {30, 20, 10},
       .laid_at = probe_key("a"),
       .recent = 3,
       .probe_exits_after = {{"a", 1}},
       .one_at_a_time_after = {probe_key("a")}},
      {.name = "an engine that answered nothing ends on a probe after three counted exits",
       .requests = {kHandshake, kCapabilities, alone(probe_key("b"))},
       .one_at_a_time = {probe_key("b"), probe_key("c")},
       .counted_ago = {30, 20, 10},
       .laid_at = probe_key("b"),
       .counted = true,
       .recent = 4,
       .give_up = true,
       .delay = 0,
       .probe_exits_after = {{"b", 1}},
       .one_at_a_time_after = {probe_key("b"), probe_key("c")}},
      {.name = "the exit that sets a file aside counts for nothing, even without answers",
       .requests = {kHandshake, kCapabilities, alone(probe_key("a"))},
       .probe_exits = {{"a", 1}},
       .one_at_a_time = {probe_key("a")},
       .counted_ago = {30, 20, 10},
       .in_a_row = 2,
       .laid_at = probe_key("a"),
       .failed_probe = "a",
       .recent = 3,
       .in_a_row_after = 2},
      {.name = "an exit laid at a job after three exits laid at nothing",
       .requests = {kHandshake, kCapabilities, open(work_key("j"))},
       .job_in_hand = "j",
       .confirmed = true,
       .counted_ago = {30, 20, 10},
       .laid_at = work_key("j"),
       .job = JobSettlement::Interrupted,
       .recent = 3},
      {.name =
           "an engine slow to start that answered nothing, its fourth end in a row with work out",
       .requests = {kHandshake, kCapabilities, alone(probe_key("b"))},
       .one_at_a_time = {probe_key("b")},
       .counted_ago = {200, 130, 65},
       .in_a_row = 3,
       .laid_at = probe_key("b"),
       .counted = true,
       .recent = 4,
       .give_up = true,
       .delay = 0,
       .probe_exits_after = {{"b", 1}},
       .one_at_a_time_after = {probe_key("b")}},
      {.name = "an engine that answered work ends with nothing out",
       .requests = {kHandshake, kCapabilities, answered(work_key("j"))},
       .counted_ago = {30, 20, 10},
       .in_a_row = 2,
       .recent = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, so no memory passes from one case to the next and the rows can be
    // read in any order.
    EngineExitFacts facts;
    facts.requests = c.requests;
    facts.job_in_hand = c.job_in_hand;
    facts.job_confirmed = c.confirmed;
    facts.end = c.end;
    facts.stopped_job = c.stopped_job;
    facts.memory.probe_exits = c.probe_exits;
    facts.memory.requeued_jobs = c.requeued;
    facts.memory.one_at_a_time = c.one_at_a_time;
    // Turns ages into points in time while keeping their order, so the oldest exit stays at the
    // front.
    for (int ago : c.counted_ago) facts.memory.counted_exits.push_back(now - seconds(ago));
    facts.memory.ends_without_answers = c.in_a_row;
    facts.now = now;
    // The window and the restart unit are passed in with the facts, so the limits in the table
    // hold for these two values.
    facts.window = seconds(60);
    facts.restart_unit = milliseconds(1000);

    // The decision carries its own memory. The checks below read that one, not the memory in
    // facts, which still describes the time before the exit.
    const EngineExitDecision d = decide_engine_exit(facts);
    EXPECT_EQ(d.laid_at, c.laid_at);
    EXPECT_EQ(d.job, c.job);
    EXPECT_EQ(d.failed_probe, c.failed_probe);
    EXPECT_EQ(d.counted, c.counted);
    EXPECT_EQ(d.recent_exits, c.recent);
    EXPECT_EQ(d.give_up, c.give_up);
    // The wait grows with the count when the exit is counted, so a third one within the window
    // waits 3 units or 3000 milliseconds. An exit that is not counted waits one unit whatever came
    // before, and giving up leaves no wait at all.
    EXPECT_EQ(d.delay, milliseconds(1000) * c.delay);
    EXPECT_EQ(d.memory.probe_exits, c.probe_exits_after);
    EXPECT_EQ(d.memory.requeued_jobs, c.requeued_after);
    // Compared as a whole set, so a request noted without need fails a row just as a forgotten one
    // does.
    EXPECT_EQ(d.memory.one_at_a_time, c.one_at_a_time_after);
    EXPECT_EQ(d.memory.ends_without_answers, c.in_a_row_after);
    // Giving up starts the count afresh; otherwise the counted exits are the recent ones.
    EXPECT_EQ(d.memory.counted_exits.size(), c.give_up ? 0u : c.recent);
  }
}

}  // namespace
}  // namespace brivane
