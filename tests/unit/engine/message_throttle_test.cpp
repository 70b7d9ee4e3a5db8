/*
 * Checks how worker messages are thinned, scanned and written as event text, using tables of timed
 * messages, lists of raw lines and randomly altered lines. A throttle remembers what it let
 * through, so the steps of a case run in order on one throttle and each case starts with fresh
 * ones. The scan of a raw line is compared with the full parse of the same line: both must accept
 * or refuse it together and yield equal facts. Where the scan also offers the line's own data for
 * reuse, the event text built from it must match the text made from the parsed message.
 */
#include "engine/message_throttle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace brivane {
namespace {

// One message and the decision expected for it. The expectation depends on the earlier steps of
// the same case, so adding, removing or retiming a step can change the right answer for those
// after it.
struct Step {
  int at_ms;
  const char* type;
  // Must parse on its own, since the tests hand it to nlohmann::json::parse, which throws on
  // malformed text.
  const char* data;  // JSON
  bool passes;
};

// A sequence of steps run against one throttle. The times are offsets from a common start and do
// not decrease within a case, as they would on a real clock.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Steps a throttle through a case's messages, each decided from its whole value.
std::vector<Case> throttle_cases() {
  // The base message, 1 tile of 9, far from complete. Only the clock can let a repeat of it
  // through, which makes it the probe for the plain interval.
  const char* p = R"({"job_id":"A","completed_tiles":1,"total_tiles":9})";
  const char* p_done = R"({"job_id":"A","completed_tiles":9,"total_tiles":9})";
  // Here 5 is at least 0, so a bare test of completed against total would call this finished. The
  // case expects it to be held back at 1 ms, so a total of zero must not count as completion.
  const char* p_zero_total = R"({"job_id":"A","completed_tiles":5,"total_tiles":0})";
  const char* tile_preview =
      R"({"job_id":"A","phase":"completed","jpeg_base64":"x","completed_tiles":1,"total_tiles":9})";
  // Same as tile_preview but with 9 of 9 tiles. It is expected to pass at 81 ms, just 1 ms after
  // the preview that passed at 80, so the counts override the interval.
  const char* tile_preview_last =
      R"({"job_id":"A","phase":"completed","jpeg_base64":"x","completed_tiles":9,"total_tiles":9})";
  // Differs from frame_last only by its non-empty jpeg_base64. Both report 10 of 10 frames, yet
  // this one is expected to be held back at 100 ms while frame_last passes at 101, so the presence
  // of a preview selects the rule.
  const char* frame_preview_last =
      R"({"job_id":"A","jpeg_base64":"x","frames_processed":10,"total_frames":10})";
  const char* frame_last = R"({"job_id":"A","frames_processed":10,"total_frames":10})";
  // Stops at 3 of 10 frames, so completion cannot force it. It can therefore show that a
  // video_tile_progress passed at 0 ms holds back a video_frame_completed at 50 ms.
  const char* frame = R"({"job_id":"A","frames_processed":3,"total_frames":10})";

  // The steps keep pointers and not copies of the texts. That works after the return because they
  // point to string literals, which live as long as the program; a pointer into a local
  // std::string would dangle. In the first case the dropped messages at 30 and 60 ms must not
  // restart the interval: 100 ms is measured from the pass at 0, so the last step passes.
  return {
      {"progress thinned to 100 ms",
       {{0, "progress", p, true},
        {30, "progress", p, false},
        {60, "progress", p, false},
        {100, "progress", p, true}}},
      {"completion forces progress through",
       {{0, "progress", p, true}, {1, "progress", p_done, true}}},
      {"a zero total never forces",
       {{0, "progress", p, true}, {1, "progress", p_zero_total, false}}},
      {"tile phases",
       {{0, "tile_update", R"({"job_id":"A","phase":"started"})", true},
        {1, "tile_update", R"({"job_id":"A","phase":"started"})", true},
        {2, "tile_update", R"({"job_id":"A","phase":"reset"})", true},
        {3, "tile_update", R"({"job_id":"A","phase":"completed"})", true},
        {4, "tile_update", R"({"job_id":"A","phase":"completed","jpeg_base64":""})", true},
        {5, "tile_update", R"({"job_id":"A"})", false},
        {6, "tile_update", R"({"job_id":"A","phase":"other"})", false}}},
      {"tile previews thinned to 80 ms unless the last",
       {{0, "tile_update", tile_preview, true},
        {79, "tile_update", tile_preview, false},
        {80, "tile_update", tile_preview, true},
        {81, "tile_update", tile_preview_last, true}}},
      {"frame starts at 120 ms, never forced",
       {{0, "video_frame_started", "{}", true},
        {119, "video_frame_started", "{}", false},
        {120, "video_frame_started", "{}", true}}},
      {"a preview frame is judged by its own gate even when last",
       {{0, "video_frame_completed", frame_preview_last, true},
        {100, "video_frame_completed", frame_preview_last, false},
        {101, "video_frame_completed", frame_last, true}}},
      {"preview-less frames share the frame-progress gate with tile progress",
       {{0, "video_tile_progress", frame, true},
        {50, "video_frame_completed", frame, false},
        {60, "video_frame_completed", frame_last, true}}},
      {"benchmark progress",
       {{0, "benchmark_progress", R"({"completed_frames":1,"total_frames":4})", true},
        {10, "benchmark_progress", R"({"completed_frames":2,"total_frames":4})", false},
        {20, "benchmark_progress", R"({"completed_frames":4,"total_frames":4})", true}}},
      {"stage iterations never pass",
       {{0, "stage_progress", "{}", false}, {500, "benchmark_stage_progress", "{}", false}}},
      {"other types always pass",
       {{0, "live_preview_frame", "{}", true},
        {0, "live_preview_frame", "{}", true},
        {0, "something_new", "{}", true},
        {0, "video_memory", "{}", true}}},
      {"a new job empties the slots",
       {{0, "progress", p, true},
        {1, "progress", R"({"job_id":"B","completed_tiles":1,"total_tiles":9})", true},
        {2, "progress", p, true}}},
      {"a message without a job id keeps them",
       {{0, "progress", p, true},
        {1, "progress", R"({"completed_tiles":1,"total_tiles":9})", false}}},
      {"after a terminal message the same job starts afresh",
       {{0, "progress", p, true},
        {1, "job_completed", R"({"job_id":"A"})", true},
        {2, "progress", p, true}}},
  };
}

// Places the steps an hour after the default Instant, so a step at 0 ms never coincides with a
// value-initialised time.
Instant at(int ms) {
  return Instant{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

// Runs each case twice side by side, once from the parsed message and once from facts scanned out
// of the raw line, and holds both to the same expected decision.
TEST(MessageThrottleTest, PassesDropsAndForcesByKind) {
  for (const auto& c : throttle_cases()) {
    SCOPED_TRACE(c.name);
    // The reader decides from the line's facts; the same decisions from the whole message.
    WorkerMessageThrottle from_message;
    // A second throttle is needed because a decision leaves a trace. With one shared object, the
    // first progress at 0 ms would pass from the message and then be held back from the line, 0 ms
    // later.
    WorkerMessageThrottle from_line;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at_ms) + " ms " + step.type);
      const Instant now = at(step.at_ms);
      const WorkerEnvelope envelope{step.type, nlohmann::json::parse(step.data)};
      EXPECT_EQ(should_forward_worker_message(from_message, envelope, now), step.passes);
      // The type goes between the quotation marks unescaped, so a type in the table must not
      // contain characters that JSON would need escaped.
      const auto facts = scan_worker_line(std::string(R"({"type":")") + step.type + R"(","data":)" +
                                          step.data + "}");
      // Stops the test here because the next check dereferences the result, which holds facts only
      // on success.
      ASSERT_TRUE(facts.has_value()) << facts.error().text();
      EXPECT_EQ(should_forward_worker_message(from_line, *facts, now), step.passes);
    }
  }
}

// A message the router drops after the throttle let it through (a report on work that has ended)
// is taken back: every message after it is decided as if it had never come, so it holds back
// nothing of the work the engine holds.
TEST(MessageThrottleTest, AMessageTakenBackLeavesTheThrottleAsIfItNeverCame) {
  // Removes each step of each case in turn and compares two throttles: with_it sees the message
  // and takes it back, without_it never sees it. The table's expected results are not used, since
  // they change once a message is gone. With the progress at 0 ms taken back, the one at 30 ms
  // should pass on both, and the one at 100 ms is then held back, being only 70 ms later.
  for (const auto& c : throttle_cases()) {
    for (std::size_t dropped = 0; dropped < c.steps.size(); ++dropped) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(dropped) + " dropped");
      WorkerMessageThrottle with_it;
      WorkerMessageThrottle without_it;
      // Written by the decision call and used by take_back. One object serves the whole run, so
      // the undo must be applied before the next decision is made with it.
      ThrottleUndo undo;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const auto facts = worker_message_facts({step.type, nlohmann::json::parse(step.data)});
        const bool passes = should_forward_worker_message(with_it, facts, at(step.at_ms), undo);
        // The dropped step is not shown to without_it. If the throttle held it back, there is
        // nothing to undo and this choice of step ends; otherwise the loop goes on to compare the
        // later steps.
        if (i == dropped) {
          // Only a message the throttle let through reaches the router.
          if (!passes) break;
          take_back(with_it, undo);
          continue;
        }
        EXPECT_EQ(passes, should_forward_worker_message(without_it, facts, at(step.at_ms))) << i;
      }
    }
  }
}

// The reader drops most lines on their facts alone, so the scan must refuse exactly the lines
// that reading the whole message refuses (each is reported as an invalid response), and read
// the same facts from the others.
// Lines that are not messages: the first is told at once, then at most one warning per interval,
// each naming the lines counted since the last; the count left at the end is told too.
TEST(MessageThrottleTest, LinesThatAreNotMessagesAreToldAFewTimesASecondAndCounted) {
  const std::string one = "The inference engine sent an invalid response.";
  // The lines at 1, 100 and 249 ms are only counted, so the warning at 250 reports 3 more. The
  // line at 600 comes 350 ms after that warning with nothing held, so it gets the plain text. The
  // line at 601 is left held for the checks after the loop.
  const struct {
    int at_ms;
    std::string warning;  // empty: only counted
  } steps[] = {
      {0, one},
      {1, ""},
      {100, ""},
      {249, ""},
      {250,
       "The inference engine sent an invalid response \u2026 and 3 more lines that were not "
       "valid messages."},
      {600, one},
      {601, ""},
  };
  InvalidLineThrottle throttle;
  // The first step falls on the default Instant itself, so a fresh throttle must tell its first
  // line even when the clock reads that value.
  const Instant start{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(invalid_line_warning(throttle, start + std::chrono::milliseconds(step.at_ms)),
              step.warning);
  }
  // Reports the line held since 601 ms, and checks the singular wording for a count of one.
  EXPECT_EQ(held_invalid_lines_warning(throttle),
            "The inference engine sent 1 more line that was not a valid message.");
  // Asking for the held count also clears it, so a second request has nothing to report and
  // returns an empty text.
  EXPECT_EQ(held_invalid_lines_warning(throttle), "");

  // Large counts are written with thousands grouped (the first line of a burst is told itself).
  for (int i = 0; i < 9732; ++i)
    (void)invalid_line_warning(throttle, start + std::chrono::seconds(1));
  // Of the 9732 lines at 1 s, the first is told since 400 ms have passed since the warning at 600,
  // and the other 9731 are held until this one.
  EXPECT_EQ(invalid_line_warning(throttle, start + std::chrono::seconds(2)),
            "The inference engine sent an invalid response \u2026 and 9,731 more lines that were "
            "not valid messages.");
  // A warning was just given at this same instant, so this time the first line is held too and the
  // count is the full 1234567.
  for (int i = 0; i < 1234567; ++i)
    (void)invalid_line_warning(throttle, start + std::chrono::seconds(2));
  EXPECT_EQ(held_invalid_lines_warning(throttle),
            "The inference engine sent 1,234,567 more lines that were not valid messages.");
}

// Gathers named lines, then runs both readers over each. The names serve to identify a failure:
// the loop compares the readers with each other, not with the outcome a name suggests.
TEST(MessageThrottleTest, TheLineScanAcceptsExactlyWhatTheWholeReadAccepts) {
  std::vector<std::pair<std::string, std::string>> lines;
  const auto add = [&](const std::string& name, const std::string& line) {
    lines.emplace_back(name, line);
  };
  // Each text is one array nested 125 or 126 levels deep. The pair differs by a single level, so a
  // limit that is off by one in only one of the readers shows up as a disagreement.
  const std::string deep_ok = std::string(125, '[') + std::string(125, ']');
  const std::string too_deep = std::string(126, '[') + std::string(126, ']');
  const std::string deep_object = R"({"job_id":"A","x":)" + too_deep + "}";
  // Values for the data part of a message, each tried in both envelope forms. Among the counts,
  // 18446744073709551615 is the largest unsigned 64-bit integer and 18446744073709551616 is one
  // past it, so the two readers must agree on where a number stops being a usable count.
  const std::pair<const char*, std::string> data_cases[] = {
      {"absent", ""},
      {"null", "null"},
      {"counts", R"({"job_id":"A","completed_tiles":9,"total_tiles":9})"},
      {"counts of other kinds", R"({"completed_tiles":-1,"total_tiles":9.0,"frames_processed":1e2,)"
                                R"("total_frames":"3","completed_frames":18446744073709551616})"},
      {"largest count", R"({"completed_frames":18446744073709551615,"total_frames":1})"},
      {"repeated members keep the last", R"({"job_id":"A","job_id":"B","total_tiles":3,)"
                                         R"("total_tiles":null,"phase":"x","phase":"started"})"},
      {"texts of other kinds", R"({"job_id":7,"phase":["started"],"jpeg_base64":{}})"},
      {"previews", R"({"jpeg_base64":""})"},
      {"escaped preview", R"({"jpeg_base64":"\u0000"})"},
      {"escaped keys and texts", R"({"job\u005fid":"\u0041\n","ph\u0061se":"completed"})"},
      {"white space", " \t{ \"job_id\" : \"A\" , \"phase\":\"reset\" } "},
      {"nested at the limit", deep_ok},
      {"nested past the limit", too_deep},
      {"nested past the limit in a member", deep_object},
      {"nested past the limit in a member of its own", R"({"jpeg_base64":)" + too_deep + "}"},
      {"trailing comma", R"({"job_id":"A",})"},
      {"missing value", R"({"job_id":})"},
      {"bad number", R"({"total_tiles":01})"},
      {"bad literal", R"({"phase":nul})"},
      {"bad escape", R"({"phase":"\x"})"},
      {"control character", "{\"phase\":\"a\x01\"}"},
      {"not UTF-8", "{\"job_id\":\"\xff\"}"},
      {"lone surrogate", R"({"job_id":"\ud800"})"},
      {"unclosed", R"({"job_id":"A")"},
      // Where a quick pass over the usual shape could part from the reader.
      {"counts at the edges", R"({"completed_tiles":0,"total_tiles":-0,"frames_processed":)"
                              R"(-9223372036854775808,"total_frames":99999999999999999999,)"
                              R"("completed_frames":1.0})"},
      {"leading zero in a count", R"({"total_tiles":00})"},
      {"minus alone", R"({"total_tiles":-})"},
      {"point without digits", R"({"total_tiles":1.})"},
      {"exponent without digits", R"({"total_tiles":1e})"},
      {"exponent sign without digits", R"({"total_tiles":1e+})"},
      {"short and long exponents", R"({"a":[1e99,1E+99,1e-99,1e100,-1e-400,1.5e308,2e307]})"},
      {"exponent out of range", R"({"a":1e309})"},
      {"long numbers", R"({"a":[1234567890123456789012345678901234567890.5,)"
                       R"(-12345678901234567890123456789012345678901234567890]})"},
      {"overlong UTF-8", "{\"job_id\":\"\xc0\xaf\"}"},
      {"surrogate in UTF-8", "{\"phase\":\"\xed\xa0\x80\"}"},
      {"past U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}"},
      {"UTF-8 cut short by the quotation mark", "{\"a\":\"\xe2\x82\"}"},
      {"UTF-8 in a key", "{\"\xc3\xa9\":1,\"job_id\":\"\xc3\xa9\"}"},
      {"bad UTF-8 in a key", "{\"\xc3\":1}"},
      {"lone trailing surrogate", R"({"a":"\udc00"})"},
      {"leading surrogate then another escape", R"({"a":"\ud800\u0041"})"},
      {"leading surrogate then a character", R"({"a":"\ud800x"})"},
      {"leading surrogate at the end", R"({"a":"\ud800"})"},
      {"surrogate pair", R"({"job_id":"\ud83d\ude00","a":"\uD83D\uDE00"})"},
      {"short unicode escape", R"({"a":"\u12"})"},
      {"raw control character in a key", "{\"a\x1f\":1}"},
      {"delete is not a control character", "{\"job_id\":\"\x7f\"}"},
      {"white space between every token", " { \"job_id\" :\t\"A\" ,\r\n\"a\" : [ 1 , { } ] } "},
      {"nested to 62 in the data", std::string(62, '[') + std::string(62, ']')},
      {"nested to 63 in the data", std::string(63, '[') + std::string(63, ']')},
      {"nested to 64 in the data", std::string(64, '[') + std::string(64, ']')},
      {"nested objects", R"({"a":{"b":{"c":{"job_id":"inner"}}},"job_id":"outer"})"},
      {"separators out of place", R"({"a":1 "b":2})"},
      {"colon missing", R"({"a" 1})"},
      {"leading comma", R"([,1])"},
      {"literals cut short", R"({"a":tru})"},
      {"literal in the wrong case", R"({"a":nulL})"},
  };
  for (const auto& [name, data] : data_cases) {
    const std::string n(name);
    // An empty text stands for a message with no data at all, which is different from data that is
    // null. It gets lines without the member or second element, as pasting nothing after the colon
    // would only give broken JSON.
    if (data.empty()) {
      add(n + " (object)", R"({"type":"progress"})");
      add(n + " (array)", R"(["progress"])");
      continue;
    }
    add(n + " (object)", R"({"type":"progress","data":)" + data + "}");
    add(n + " (array)", R"(["progress",)" + data + "]");
  }
  // Whole lines, for what the data cases cannot reach: the order of type and data, repeated or
  // unknown members, extra array elements, an escaped key, and text after the end of the message.
  // Each line is its own name.
  for (const std::string& line : std::initializer_list<std::string>{
           R"({"data":{},"type":"tile_update","other":[1,{"a":null}]})",
           R"({"type":"a","type":"b"})", R"({"type":"a","data":1,"data":2})", R"({"data":{}})",
           R"([])", R"(["a",{},3])", R"({"type":1})", R"("progress")", R"({"type":"a"} x)",
           R"({"type":"a"}})", "", "  ", R"({"type":"a"},)", "{\"type\":\"a\"}\t",
           R"({"t\u0079pe":"a","data":{}})", R"({"type":"pro\u0067ress","data":{"total_tiles":1}})",
           "{\"type\":\"\xc3\xa9\"}", "{\"type\":\"a\xff\"}",
           R"({"data":{"job_id":"A"},"other":{"x":[true]},"type":"b"})",
           R"({"type":"a","data":{"job_id":"A"},"data":{"job_id":"A"}})", R"({})",
           // An ignored member has no depth limit.
           R"({"type":"a","other":)" + std::string(130, '[') + std::string(130, ']') + "}",
           R"({"type":"a","x":)"
           "[[[[[[[[[[]]]]]]]]]]}"}) {
    add(line, line);
  }
  // Every text of a public conformance suite as the data of a message.
  const std::filesystem::path suite = std::filesystem::path(BRIVANE_SOURCE_DIR) /
                                      "tests/unit/json/data/json-test-suite/test_parsing";
  // The files are pasted in byte for byte, whether or not they are valid JSON. Binary mode keeps
  // line endings and odd bytes from being translated on the way.
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    add(entry.path().filename().string(), R"({"type":"progress","data":)" + bytes.str() + "}");
  }
  // The lines written out above come to well under 300, so this fails if the suite directory holds
  // too few files, where the loop would otherwise pass having tested little.
  ASSERT_GT(lines.size(), 300u);

  size_t accepted = 0;
  // The reader scans every line into the same facts: none may carry over from the line before.
  WorkerMessageFacts kept;
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    const auto whole = worker_envelope_from_json(line);
    const auto facts = scan_worker_line(line);
    std::string_view event_data;
    // This overload fills an object that is reused across lines and reports success as a bool. A
    // refused line may come just before an accepted one, so the later comparison with freshly made
    // facts shows whether anything was left behind.
    ASSERT_EQ(scan_worker_line(line, kept, event_data), whole.has_value());
    ASSERT_EQ(facts.has_value(), whole.has_value())
        << (whole ? facts.error().text() : whole.error().text());
    // Both readers refused the line, so there are no facts to compare.
    if (!whole) continue;
    ++accepted;
    EXPECT_EQ(*facts, worker_message_facts(*whole));
    EXPECT_EQ(kept, *facts);
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 100u);
  // Requires more than 150 refused lines, so that agreement is not shown on valid input alone.
  EXPECT_LT(accepted, lines.size() - 150);
}

// A line whose data is already written as the page's event writes it is forwarded with the
// line's own data; the event text must be the one the whole read and the writer would make. Each
// case is one message's data; `fast` says whether its text may be used as it is (Yes), must not be
// (No: writing the value changes it) or either.
TEST(MessageThrottleTest, TheLinesOwnDataIsUsedOnlyWhenTheWriterWouldWriteItTheSame) {
  // For Either, the test does not care whether the scan offers the text, but if it does, the
  // result is still compared with the writer's.
  enum Fast { Yes, No, Either };
  // The reference is the parsed value written out again. nlohmann::json keeps object members
  // sorted by key, so {"b":1,"a":2} comes back as {"a":2,"b":1}, and 1.50 comes back as 1.5. In
  // both cases the original text must not be reused.
  const struct {
    const char* name;
    std::string data;
    Fast fast;
  } cases[] = {
      {"status",
       R"({"device_free_memory":8589934592,"elapsed_seconds":1.5,"job_id":"flood",)"
       R"("message":"Working on tile 7"})",
       Yes},
      {"empty object", "{}", Yes},
      {"null", "null", Yes},
      {"a text", R"("x")", Yes},
      {"nested in order", R"({"a":[1,{"b":[],"c":{"d":null}}],"b":{"a":true,"b":false}})", Yes},
      {"members out of order", R"({"b":1,"a":2})", No},
      {"nested members out of order", R"({"a":[{"d":1,"c":2}]})", No},
      {"a key before its own prefix", R"({"ab":1,"a":2})", No},
      {"a key after its own prefix", R"({"a":1,"ab":2})", Yes},
      {"repeated key, same value", R"({"a":1,"a":1})", No},
      {"repeated key", R"({"a":1,"a":2})", No},
      {"white space around tokens", R"({ "a" : [ 1 , 2 ] })", No},
      {"white space in a nested value", R"({"a":[1, 2]})", No},
      {"escapes the writer writes", R"({"a":"q\" b\\ \b\f\n\r\t"})", Yes},
      {"escaped solidus", R"({"a":"\/"})", No},
      {"unicode escape of a letter", R"({"a":"\u0041"})", No},
      {"unicode escape of a control character", R"({"a":"\u001f"})", No},
      {"upper-case unicode escape of a control character", R"({"a":"\u001F"})", No},
      {"surrogate pair", R"({"a":"\ud83d\ude00"})", No},
      {"raw UTF-8", "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"}", Yes},
      {"integers", R"([0,7,-5,18446744073709551615,-9223372036854775807])", Yes},
      {"minus zero", "-0", No},
      {"integer past 64 bits", "18446744073709551616", No},
      {"most negative 64-bit integer", "-9223372036854775808", Yes},
      {"negative integer past 64 bits", "-9223372036854775809", No},
      {"fractions", R"([1.5,-1.5,0.5,12.25,0.0005,0.00005,1.0,10.0,100.0,0.0,-0.0,123456789.125])",
       Yes},
      {"a zero at the end of a fraction", "1.50", No},
      {"a whole number's fraction of two zeros", "1.00", No},
      {"five zeros after the point", "0.000005", No},
      {"16 significant digits", "1234567890123456.0", Either},
      {"17 significant digits", "0.30000000000000004", Either},
      {"more digits than a double holds", "0.1000000000000000055511151231257827", No},
      {"exponent", "1e2", No},
      {"exponent with a fraction", "1.5e-7", No},
      {"upper-case exponent", "1E+20", No},
      {"large whole number", "1e16", No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tries data before and after type, since the scan has to find where the data ends in either
    // position.
    for (const std::string& line : {R"({"data":)" + c.data + R"(,"type":"engine_status"})",
                                    R"({"type":"engine_status","data":)" + c.data + "}"}) {
      std::string_view event_data;
      const auto facts = scan_worker_line(line, event_data);
      ASSERT_TRUE(facts.has_value()) << facts.error().text();
      const auto whole = worker_envelope_from_json(line);
      ASSERT_TRUE(whole.has_value());
      if (c.fast != Either) {
        EXPECT_EQ(!event_data.empty(), c.fast == Yes) << line;
      }
      // An empty view means the line's text cannot be used as it stands. This is no error: the
      // facts are valid and the value has to be written out instead.
      if (event_data.empty()) continue;
      std::string text;
      write_envelope_text(text, facts->type, event_data);
      EXPECT_EQ(text, envelope_text(*whole));
    }
  }
  // A line without data: the event's data is null.
  std::string_view event_data;
  // The view holds the text null and is not empty, so a message without data still counts as ready
  // to use and gives a complete event.
  ASSERT_TRUE(scan_worker_line(R"({"type":"warning"})", event_data).has_value());
  EXPECT_EQ(event_data, "null");
  // Types the writer escapes or leaves alone, into one kept text that grows and shrinks.
  std::string text;
  // Long and short types alternate on the same string, so any tail left from a longer text would
  // show in the comparison. The types with a quotation mark, a line break, a backslash or a
  // control byte must come out escaped.
  for (const std::string type : {"engine_status", "a\"b", "x", "line\nbreak\\", "\xc3\xa9t\xc3\xa9",
                                 "\x01", "benchmark_stage_progress"}) {
    // write_envelope_text takes the data as text, so these samples are already in the writer's
    // form: keys in order and no white space.
    for (const std::string data : {R"({"job_id":"A","n":[1,2.5,null]})", "null"}) {
      SCOPED_TRACE(type + " " + data);
      write_envelope_text(text, type, data);
      EXPECT_EQ(text, envelope_text(WorkerEnvelope{type, nlohmann::json::parse(data)}));
    }
  }
}

// Lines of the engine's usual shape with bytes changed, inserted or removed at random: the scan
// and the whole read agree on each, and where the line's own data is used it gives the same
// event text.
TEST(MessageThrottleTest, TheLineScanAgreesWithTheWholeReadOnAlteredLines) {
  // The first two seeds have their data in the writer's form, so lightly altered copies can still
  // be reused. The third does not: its key a follows tile, and it contains an exponent and unicode
  // escapes, which exercises the path where the value must be rewritten.
  const std::string seeds[] = {
      R"({"data":{"device_free_memory":8589934592,"elapsed_seconds":1.5,"job_id":"flood",)"
      R"("message":"Working on tile 12"},"type":"engine_status"})",
      R"({"data":{"completed_tiles":7,"elapsed_seconds":1.5,"estimated_remaining_seconds":3.25,)"
      R"("job_id":"flood","percentage":0.0035,"total_tiles":200000,"unit":"tiles"},)"
      R"("type":"progress"})",
      R"({"type":"tile_update","data":{"jpeg_base64":"/9j/4AAQ","phase":"completed",)"
      R"("tile":{"x":[1,-2,0.5e3],"y":null,"z":true},"a":"\u00e9\n\ud83d\ude00"}})",
  };
  // Bytes that change the shape: structure, quotes, escapes, digits, signs, white space,
  // control, non-ASCII and invalid UTF-8.
  const std::string alphabet =
      std::string("{}[]:,\"\\/0019-+.eEuatfnrl \t\x01\x7f") + "\xc3\xa9\xed\xa0\x80\xff";
  // A fixed seed repeats the same lines on every run with a given standard library. The
  // distribution's results may differ between libraries, so the totals at the end are checked
  // against wide bounds.
  std::mt19937 random(20261217);
  // Returns an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap round for
  // zero; the seeds are far longer than the three bytes that the edits can remove.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::size_t accepted = 0;
  std::size_t in_event_form = 0;
  WorkerMessageFacts kept;
  std::string kept_text;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // A byte position, which hides the at() helper inside this loop. It is drawn again for each
      // edit because an insertion or removal changes the length.
      const std::size_t at = pick(line.size());
      // Replacing, inserting and removing are equally likely. Single bytes are taken from the
      // alphabet, so a multi-byte character is usually broken up, and a replacement may put back
      // the same byte and leave the line unchanged.
      switch (pick(3)) {
        case 0:
          line[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          line.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        default:
          line.erase(at, 1);
      }
    }
    // Puts the altered line in the failure output, so it can be copied into a table as a fixed
    // case.
    SCOPED_TRACE(line);
    std::string_view event_data;
    const auto facts = scan_worker_line(line, event_data);
    const auto whole = worker_envelope_from_json(line);
    // Ends the test at the first disagreement, which also guards the dereferences below.
    ASSERT_EQ(facts.has_value(), whole.has_value());
    // As the reader scans: into facts and an event text kept from line to line.
    std::string_view kept_data;
    ASSERT_EQ(scan_worker_line(line, kept, kept_data), whole.has_value());
    if (!whole) continue;
    ++accepted;
    ASSERT_EQ(*facts, worker_message_facts(*whole));
    ASSERT_EQ(kept, *facts);
    // Compares the characters, not the addresses: a scan into reused facts must offer the same
    // data text, or the same refusal to offer one, as a fresh scan.
    ASSERT_EQ(kept_data, event_data);
    if (event_data.empty()) continue;
    ++in_event_form;
    write_envelope_text(kept_text, kept.type, kept_data);
    ASSERT_EQ(kept_text, envelope_text(*whole));
  }
  // Both outcomes, and lines still in the event's form, are well represented.
  EXPECT_GT(accepted, 2000u);
  // With 20000 rounds, the two bounds demand more than 2000 accepted and more than 2000 refused
  // lines.
  EXPECT_LT(accepted, 18000u);
  // Rounds with an empty view skip the event text comparison, so without this bound the test could
  // pass having made hardly any.
  EXPECT_GT(in_event_form, 500u);
}

}  // namespace
}  // namespace brivane
