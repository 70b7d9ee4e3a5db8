/*
 * Checks which held requests may go to the engine at a given moment, and which of those already
 * out should stop holding others back. One table describes each situation in seconds before now;
 * the loop turns a row into the input of decide_sending and maps the indexes it returns back to
 * keys. Suspects, the keys in the memory's one_at_a_time set, go out singly, while other requests
 * can go together.
 */
#include "engine/send_policy.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

using std::chrono::seconds;
using Kind = EngineRequestKind;
using Key = EngineRequestKey;

Key probe(const std::string& path) {
  return {Kind::Probe, path};
}
Key work(const std::string& id) {
  return {Kind::Work, id};
}

// A request out with the engine, sent that many seconds before now.
struct Out {
  Key key;
  int sent_ago = 0;
  bool confirmed = false;
  bool withdrawn = false;
  // Marks a request that has already stopped holding others back. It must not be reported in
  // stop_holding a second time, as the case of a probe out for 45 seconds with this flag shows.
  bool set_aside = false;
};

TEST(SendPolicyTest, EachSituationLetsItsRequestsGo) {
  // A default time point means that capabilities were not asked for yet. Starting 1000 hours after
  // the clock's epoch keeps every time computed by subtracting seconds well away from that value.
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  struct Case {
    const char* name;
    std::vector<Out> out = {};
    std::vector<Key> held = {};
    // Suspects, and the files and jobs an end was laid at before.
    std::set<Key> suspects = {};
    std::map<std::string, uint32_t> probe_exits = {};
    std::set<std::string> requeued = {};
    bool awaiting = false;
    // Seconds since the capabilities request went; -1 before it has.
    int asked_ago = -1;

    // Both expectations default to empty, so a case that leaves them out asserts that nothing is
    // sent and nothing stops holding. Order matters too, since the lists are compared as vectors.
    std::vector<Key> send = {};
    std::vector<Key> stop_holding = {};
  };
  // The 30-second bound is inclusive: at 29 a suspect probe still blocks everything, at 30 it
  // stops holding. With a out for 30 seconds and g and b held, g goes first and the suspect b
  // waits for a later decision. The bound does not end a job's turn, so an unconfirmed suspect job
  // still blocks after 120 seconds. Confirmation ends that turn for ordinary requests, but another
  // suspect still waits while a started job is out.
  const Case cases[] = {
      {.name = "without suspects everything goes at once, in sending order",
       .out = {{probe("x")}},
       .held = {probe("a"), work("j"), probe("b")},
       .send = {probe("a"), work("j"), probe("b")}},
      {.name = "without suspects a probe out past the bound holds nothing back to set aside",
       .out = {{probe("x"), 31}, {work("j"), 120, true}},
       .held = {probe("a"), probe("b")},
       .send = {probe("a"), probe("b")}},
      {.name = "a new engine's capabilities answer not in yet",
       .held = {probe("a"), work("j")},
       .awaiting = true},
      {.name = "a capabilities answer waited for less than a probe's turn",
       .held = {probe("a"), work("j")},
       .awaiting = true,
       .asked_ago = 29},
      {.name = "a capabilities answer that never comes holds nothing back after a probe's turn",
       .held = {probe("a"), work("j")},
       .awaiting = true,
       .asked_ago = 30,
       .send = {probe("a"), work("j")}},
      {.name = "suspects go one at a time once nothing is out",
       .held = {probe("a"), probe("b")},
       .suspects = {probe("a"), probe("b")},
       .send = {probe("a")}},
      {.name = "a suspect waits while another request is out",
       .out = {{probe("x"), 5}},
       .held = {probe("a")},
       .suspects = {probe("a")}},
      {.name = "others go before the suspects, which wait for their answers",
       .held = {probe("a"), probe("g"), work("j")},
       .suspects = {probe("a")},
       .send = {probe("g"), work("j")}},
      {.name = "nothing goes while a suspect has its turn",
       .out = {{probe("a"), 29}},
       .held = {probe("g"), probe("b")},
       .suspects = {probe("a"), probe("b")}},
      {.name = "a probe unanswered past its turn stops holding the others back",
       .out = {{probe("a"), 30}},
       .held = {probe("g"), probe("b")},
       .suspects = {probe("a"), probe("b")},
       .send = {probe("g")},
       .stop_holding = {probe("a")}},
      {.name = "the next suspect's turn once the last one's ran out",
       .out = {{probe("a"), 45}},
       .held = {probe("b")},
       .suspects = {probe("a"), probe("b")},
       .send = {probe("b")},
       .stop_holding = {probe("a")}},
      {.name = "a probe that stopped holding back before",
       .out = {{probe("a"), 45, false, false, true}},
       .held = {probe("b")},
       .suspects = {probe("a"), probe("b")},
       .send = {probe("b")}},
      {.name = "a job's turn ends when the engine confirms it",
       .out = {{work("j"), 1, true}},
       .held = {probe("g")},
       .suspects = {work("j")},
       .send = {probe("g")},
       .stop_holding = {work("j")}},
      {.name = "a suspect waits for the outcome of a job the engine started",
       .out = {{work("j"), 1, true}},
       .held = {probe("a")},
       .suspects = {probe("a")}},
      {.name = "an unconfirmed job keeps its turn",
       .out = {{work("j"), 120}},
       .held = {probe("g")},
       .suspects = {work("j")}},
      {.name = "a suspect withdrawn while out (its file removed, its job cancelled)",
       .out = {{probe("a"), 1, false, true}},
       .held = {probe("g"), probe("b")},
       .suspects = {probe("b")},
       .send = {probe("g")}},
      {.name = "a suspect goes once the only request out is withdrawn",
       .out = {{probe("a"), 1, false, true}},
       .held = {probe("b")},
       .suspects = {probe("b")},
       .send = {probe("b")}},
      {.name = "a request out past the bound does not keep a suspect from its turn",
       .out = {{probe("x"), 31}},
       .held = {probe("a")},
       .suspects = {probe("a")},
       .send = {probe("a")},
       .stop_holding = {probe("x")}},
      {.name = "those out at an end laid at nothing go before those an end was laid at",
       .held = {probe("bad"), work("j"), probe("b")},
       .suspects = {probe("bad"), work("j"), probe("b")},
       .probe_exits = {{"bad", 1}},
       .send = {work("j")}},
      {.name = "a job an end was laid at goes alone",
       .held = {work("j")},
       .suspects = {work("j")},
       .requeued = {"j"},
       .send = {work("j")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OutRequest> out;
    for (const Out& o : c.out)
      out.push_back({.key = o.key,
                     .sent_at = now - seconds(o.sent_ago),
                     .confirmed = o.confirmed,
                     .withdrawn = o.withdrawn,
                     .set_aside = o.set_aside});
    // A key listed as a suspect can also have an earlier end laid at it. Such keys come last among
    // the suspects: with bad, j and b held, j goes although bad is first in the list.
    ExitMemory memory;
    memory.one_at_a_time = c.suspects;
    memory.probe_exits = c.probe_exits;
    memory.requeued_jobs = c.requeued;
    const SendDecision d = decide_sending(
        {.awaiting_capabilities = c.awaiting,
         .capabilities_asked_at =
             c.asked_ago < 0 ? std::chrono::steady_clock::time_point{} : now - seconds(c.asked_ago),
         .out = out,
         .held = c.held,
         .memory = &memory,
         .now = now,
         .probe_turn = seconds(30)});
    // The two index lists refer to different vectors: send points into the held keys, stop_holding
    // into the requests already out. Reading through at() makes an index out of range throw and
    // fail the test instead of reading past the end.
    std::vector<Key> sent;
    for (std::size_t i : d.send) sent.push_back(c.held.at(i));
    EXPECT_EQ(sent, c.send);
    std::vector<Key> stopped;
    for (std::size_t i : d.stop_holding) stopped.push_back(out.at(i).key);
    EXPECT_EQ(stopped, c.stop_holding);
  }
}

}  // namespace
}  // namespace brivane
