#include "engine/message_throttle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace brivane {
namespace {

struct Step {
  int at_ms;
  const char* type;
  const char* data;  // JSON
  bool passes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(MessageThrottleTest, PassesDropsAndForcesByKind) {
  const char* p = R"({"job_id":"A","completed_tiles":1,"total_tiles":9})";
  const char* p_done = R"({"job_id":"A","completed_tiles":9,"total_tiles":9})";
  const char* p_zero_total = R"({"job_id":"A","completed_tiles":5,"total_tiles":0})";
  const char* tile_preview =
      R"({"job_id":"A","phase":"completed","jpeg_base64":"x","completed_tiles":1,"total_tiles":9})";
  const char* tile_preview_last =
      R"({"job_id":"A","phase":"completed","jpeg_base64":"x","completed_tiles":9,"total_tiles":9})";
  const char* frame_preview_last =
      R"({"job_id":"A","jpeg_base64":"x","frames_processed":10,"total_frames":10})";
  const char* frame_last = R"({"job_id":"A","frames_processed":10,"total_frames":10})";
  const char* frame = R"({"job_id":"A","frames_processed":3,"total_frames":10})";

  const Case cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader decides from the line's facts; the same decisions from the whole message.
    WorkerMessageThrottle from_message;
    WorkerMessageThrottle from_line;
    const Instant t0 = Instant{} + std::chrono::hours(1);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at_ms) + " ms " + step.type);
      const Instant now = t0 + std::chrono::milliseconds(step.at_ms);
      const WorkerEnvelope envelope{step.type, nlohmann::json::parse(step.data)};
      EXPECT_EQ(should_forward_worker_message(from_message, envelope, now), step.passes);
      const auto facts = scan_worker_line(std::string(R"({"type":")") + step.type + R"(","data":)" +
                                          step.data + "}");
      ASSERT_TRUE(facts.has_value()) << facts.error().text();
      EXPECT_EQ(should_forward_worker_message(from_line, *facts, now), step.passes);
    }
  }
}

// The reader drops most lines on their facts alone, so the scan must refuse exactly the lines
// that reading the whole message refuses (each is reported as an invalid response), and read
// the same facts from the others.
TEST(MessageThrottleTest, TheLineScanAcceptsExactlyWhatTheWholeReadAccepts) {
  std::vector<std::pair<std::string, std::string>> lines;
  const auto add = [&](const std::string& name, const std::string& line) {
    lines.emplace_back(name, line);
  };
  const std::string deep_ok = std::string(125, '[') + std::string(125, ']');
  const std::string too_deep = std::string(126, '[') + std::string(126, ']');
  const std::string deep_object = R"({"job_id":"A","x":)" + too_deep + "}";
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
  };
  for (const auto& [name, data] : data_cases) {
    const std::string n(name);
    if (data.empty()) {
      add(n + " (object)", R"({"type":"progress"})");
      add(n + " (array)", R"(["progress"])");
      continue;
    }
    add(n + " (object)", R"({"type":"progress","data":)" + data + "}");
    add(n + " (array)", R"(["progress",)" + data + "]");
  }
  for (const char* line :
       {R"({"data":{},"type":"tile_update","other":[1,{"a":null}]})", R"({"type":"a","type":"b"})",
        R"({"type":"a","data":1,"data":2})", R"({"data":{}})", R"([])", R"(["a",{},3])",
        R"({"type":1})", R"("progress")", R"({"type":"a"} x)", R"({"type":"a"}})", "",
        R"({"type":"a","x":)"
        "[[[[[[[[[[]]]]]]]]]]}"}) {
    add(line, line);
  }
  // Every text of a public conformance suite as the data of a message.
  const std::filesystem::path suite = std::filesystem::path(BRIVANE_SOURCE_DIR) /
                                      "tests/unit/json/data/json-test-suite/test_parsing";
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    add(entry.path().filename().string(), R"({"type":"progress","data":)" + bytes.str() + "}");
  }
  ASSERT_GT(lines.size(), 300u);

  size_t accepted = 0;
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    const auto whole = worker_envelope_from_json(line);
    const auto facts = scan_worker_line(line);
    ASSERT_EQ(facts.has_value(), whole.has_value())
        << (whole ? facts.error().text() : whole.error().text());
    if (!whole) continue;
    ++accepted;
    EXPECT_EQ(*facts, worker_message_facts(*whole));
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 100u);
  EXPECT_LT(accepted, lines.size() - 150);
}

}  // namespace
}  // namespace brivane
