/*
 * Checks how a stored job request and the probed media facts become a WorkEstimate: a number of
 * units for the size of the work and a key for its kind. Units come from tiles and frames, while
 * the key is the request stripped of per-item details and extended with media facts. Requests that
 * cannot be measured must give a default WorkEstimate, with neither part filled in.
 */
#include "queue/work_estimate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brivane {
namespace {

// Media facts passed beside the request. A photo has zero frames, and the hdr text ends up in the
// key as input_hdr.
struct Media {
  uint32_t width;
  uint32_t height;
  uint64_t frames;
  const char* hdr;
};

TEST(WorkEstimateTest, UnitsFollowTilesFramesAndTheTemporalModel) {
  struct Case {
    const char* name;
    const char* request;
    Media media;
    double units;
  };
  const Media photo{1920, 1080, 0, ""};
  const Media clip{1280, 720, 300, ""};
  // Tiles are rounded up per axis: 1920x1080 at 256 gives 8 x 5 = 40, and at 512 gives 4 x 3 = 12.
  // Frame-by-frame video multiplies by frames, so 1280x720 gives 5 x 3 x 300 = 4500, while other
  // textual model kinds count frames alone. Missing or negative tile sizes act like 256. Bounds
  // are clamped to the clip: -4 to 900 becomes 0 to 300.
  const Case cases[] = {
      {"tile 256", R"({"type":"job_request","data":{"tile_size":256}})", photo, 40.0},
      {"tile 512", R"({"type":"job_request","data":{"tile_size":512}})", photo, 12.0},
      {"tile 0 is 1", R"({"type":"job_request","data":{"tile_size":0}})", photo, 2073600.0},
      {"fractional tile", R"({"type":"job_request","data":{"tile_size":256.5}})", photo, 40.0},
      {"negative tile", R"({"type":"job_request","data":{"tile_size":-1}})", photo, 40.0},
      {"no tile, no type", R"({"data":{}})", photo, 40.0},
      {"frame by frame",
       R"({"type":"video_job_request","data":{"tile_size":256,"model_kind":"spandrel_image"}})",
       clip, 4500.0},
      {"temporal", R"({"type":"video_job_request","data":{"model_kind":"temporal"}})", clip, 300.0},
      {"model kind not text",
       R"({"type":"video_job_request","data":{"model_kind":7,"tile_size":256}})", clip, 4500.0},
      {"start only", R"({"type":"video_job_request","data":{"model_kind":"t","start_frame":100}})",
       clip, 200.0},
      {"bounds capped",
       R"({"type":"video_job_request","data":{"model_kind":"t","start_frame":-4,"end_frame":900}})",
       clip, 300.0},
      {"null bounds",
       R"({"type":"video_job_request","data":{"model_kind":"t","start_frame":null,"end_frame":null}})",
       clip, 300.0},
      {"image ignores frames", R"({"type":"job_request","data":{"start_frame":5,"end_frame":1}})",
       photo, 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e =
        job_work_estimate(c.request, c.media.width, c.media.height, c.media.frames, c.media.hdr);
    EXPECT_EQ(e.work_units, c.units);
    EXPECT_FALSE(e.work_key.empty());
  }
}

TEST(WorkEstimateTest, RequestsWithoutAnEstimate) {
  struct Case {
    const char* name;
    const char* request;
    Media media;
  };
  // A zero width, height or video frame count means there is nothing to measure. An end of 50
  // before a start of 100 also gives no estimate for a video, whereas the image case above ignores
  // the same kind of reversed bounds.
  const Case cases[] = {
      {"editing", R"({"type":"edit_job_request","data":{"tile_size":256}})", {512, 512, 0, ""}},
      {"not JSON", R"({"type":"job_request","data":)", {512, 512, 0, ""}},
      {"no data", R"({"type":"job_request"})", {512, 512, 0, ""}},
      {"data not an object", R"({"type":"job_request","data":[1]})", {512, 512, 0, ""}},
      {"not an object", R"([1,2])", {512, 512, 0, ""}},
      {"no width", R"({"type":"job_request","data":{}})", {0, 512, 0, ""}},
      {"no height", R"({"type":"job_request","data":{}})", {512, 0, 0, ""}},
      {"video not probed", R"({"type":"video_job_request","data":{}})", {1280, 720, 0, ""}},
      {"end before start",
       R"({"type":"video_job_request","data":{"start_frame":100,"end_frame":50}})",
       {1280, 720, 300, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        job_work_estimate(c.request, c.media.width, c.media.height, c.media.frames, c.media.hdr),
        WorkEstimate{});
  }
}

TEST(WorkEstimateTest, KeyNamesTheWorkNotTheItem) {
  const char* first =
      R"({"type":"job_request","data":{"job_id":"1","image_path":"/in/a.png","output_path":"/out/a.png",)"
      R"("scratch_directory":"/s","output_temporary_directory":"/t","tile_size":256,"model_id":"m","halo":16}})";
  // Same settings as the first request, but with another item, other paths, no scratch folders and
  // a different field order. The keys still match because item fields are dropped and the rest is
  // written in sorted order.
  const char* second =
      R"({"data":{"model_id":"m","halo":16,"job_id":"2","image_path":"/in/b.png","output_path":"/out/b.png",)"
      R"("tile_size":256},"type":"job_request"})";
  const auto a = job_work_estimate(first, 1920, 1080, 0, "HLG");
  // The image size differs on purpose: for this image request it changes the units but not the
  // key.
  const auto b = job_work_estimate(second, 800, 600, 0, "HLG");
  EXPECT_EQ(a.work_key, b.work_key);
  EXPECT_EQ(
      a.work_key,
      R"({"data":{"halo":16,"input_hdr":"HLG","model_id":"m","tile_size":256},"type":"job_request"})");
  // Changing only the HDR text must separate the keys, since it is part of the kind of work.
  EXPECT_NE(a.work_key, job_work_estimate(first, 1920, 1080, 0, "").work_key);

  const char* video =
      R"({"type":"video_job_request","data":{"job_id":"v","video_path":"/in/c.mp4","output_video_path":"/o.mkv",)"
      R"("temporary_directory":"/t","start_frame":null,"end_frame":null,"model_kind":"temporal"}})";
  const auto big = job_work_estimate(video, 1280, 720, 300, "");
  // For this temporal video the frame size enters the key as input_shape, so another resolution
  // counts as different work. The null frame bounds leave no trace in it.
  EXPECT_EQ(big.work_key,
            R"({"data":{"input_hdr":"","input_shape":[1280,720],"model_kind":"temporal"},)"
            R"("type":"video_job_request"})");
  EXPECT_NE(big.work_key, job_work_estimate(video, 1920, 1080, 300, "").work_key);
}

}  // namespace
}  // namespace brivane
