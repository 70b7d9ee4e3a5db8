#include "engine/message_throttle.h"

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
    WorkerMessageThrottle throttle;
    const Instant t0 = Instant{} + std::chrono::hours(1);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at_ms) + " ms " + step.type);
      const WorkerEnvelope envelope{step.type, nlohmann::json::parse(step.data)};
      EXPECT_EQ(should_forward_worker_message(throttle, envelope,
                                              t0 + std::chrono::milliseconds(step.at_ms)),
                step.passes);
    }
  }
}

}  // namespace
}  // namespace brivane
