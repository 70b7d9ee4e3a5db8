/*
 * Checks the file names chosen for outputs: a suffix for the task, an extension for the kind of
 * output, and a counter when a name is in use. Requests built by input() go through name_for to
 * unique_output_path, along with the fixture's taken_ set. That set keeps the names given so far,
 * so the order of calls within a test matters. The last test reads an output path back out of a
 * stored request.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/output_naming.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

StartBatchInput input(const char* task, uint32_t scale, const char* video_model = "frame_by_frame",
                      uint32_t target = 0) {
  StartBatchInput in;
  in.task = task;
  in.output_scale = scale;
  in.output_format = "png";
  in.video_container = "mkv";
  in.video_model_id = video_model;
  in.video_target_resolution = target;
  return in;
}

class OutputNamingTest : public ::testing::Test {
 protected:
  std::string name_for(const char* media, const StartBatchInput& in) {
    return unique_output_path(home_.root(), media, in, taken_).filename().string();
  }
  testing::TempHome home_;
  TakenNames taken_;
};

TEST_F(OutputNamingTest, SuffixesByTask) {
  struct Case {
    StartBatchInput in;
    const char* media;
    const char* expected;
  };
  // The stems clip2 and clip3 keep the 2x cases apart: with one stem all three would want
  // clip_video_2x.mkv, and the later two would get a counter.
  const std::vector<Case> cases = {
      {input("upscale", 4), "/m/beach.jpg", "beach_upscaled_4x.png"},
      {input("denoise", 4), "/m/scan.tif", "scan_denoised.png"},
      {input("video", 2), "/m/clip.mov", "clip_video_2x.mkv"},
      // Frame by frame follows the scale even with a target; a temporal model without one too.
      {input("video", 2, "frame_by_frame", 2160), "/m/clip2.mov", "clip2_video_2x.mkv"},
      {input("video", 2, "temporal2", 0), "/m/clip3.mov", "clip3_video_2x.mkv"},
      {input("video", 4, "temporal2", 2160), "/m/clip.mov", "clip_video_2160px.mkv"},
      {input("upscale", 2), "/m/archive.tar.gz", "archive.tar_upscaled_2x.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_for(c.media, c.in), c.expected) << c.media;
}

TEST_F(OutputNamingTest, CountersSkipEntriesOnDiskAndNamesAlreadyGiven) {
  const StartBatchInput in = input("upscale", 4);
  std::ofstream(home_.root() / "beach_upscaled_4x.png").put('x');
  // A dangling link is an entry too: writing there would write through it.
  fs::create_symlink(home_.root() / "nowhere", home_.root() / "beach_upscaled_4x_2.png");
  EXPECT_EQ(name_for("/m/beach.jpg", in), "beach_upscaled_4x_1.png");
  // The media's folder and extension do not matter, only its stem: _1 went to the call before and
  // _2 is the link, so this one gets _3.
  EXPECT_EQ(name_for("/other/beach.png", in), "beach_upscaled_4x_3.png");
  taken_.add(home_.root() / "beach_upscaled_4x_4.png");
  EXPECT_EQ(name_for("/m/beach.jpg", in), "beach_upscaled_4x_5.png");
  // A name given up on disk later in the call is not handed out twice.
  fs::remove(home_.root() / "beach_upscaled_4x.png");
  EXPECT_EQ(name_for("/m/beach.jpg", in), "beach_upscaled_4x_6.png");
  EXPECT_TRUE(taken_.contains(home_.root() / "beach_upscaled_4x_6.png"));
}

TEST_F(OutputNamingTest, StoredRequestsNameTheirOutputs) {
  EXPECT_EQ(request_output_path(R"({"data":{"output_path":"/o/a.png"},"type":"job_request"})"),
            "/o/a.png");
  EXPECT_EQ(request_output_path(
                R"({"data":{"output_video_path":"/o/v.mkv"},"type":"video_job_request"})"),
            "/o/v.mkv");
  // A missing field, text that does not parse, a path that is a number and a list in place of an
  // object all give an empty path.
  for (const char* none : {"{}", "not json", R"({"data":{"output_path":5}})", "[]"})
    EXPECT_EQ(request_output_path(none), "") << none;
}

}  // namespace
}  // namespace brivane
