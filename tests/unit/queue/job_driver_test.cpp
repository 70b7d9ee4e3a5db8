// A batch from end to end: the headless driver with the stand-in engine, which really resamples
// images, so every job leaves a real output file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "fakes/driver_process.h"
#include "fakes/temp_home.h"
#include "platform/process.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_png(const fs::path& path, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 13);
  ASSERT_NE(stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3), 0);
}

TEST(JobDriverTest, ABatchOfTwoImagesLeavesTwoScaledOutputs) {
  testing::TempHome home;
  const fs::path media = home.root() / "media";
  const fs::path out = home.root() / "out";
  fs::create_directories(media);
  write_png(media / "beach.png", 40, 30);
  write_png(media / "dunes.png", 24, 18);
  // The user's own checkpoint keeps the catalog's downloads out of the test; the stand-in
  // engine does not read it.
  const fs::path checkpoint = home.root() / "net.safetensors";
  std::ofstream(checkpoint) << "weights";

  testing::DriverProcess driver;
  json added = driver.call("add_media", {{"paths", {media.string()}}, {"replace", false}});
  ASSERT_EQ(added["ok"], nullptr) << added;
  // Media added before the handshake ends are probed again once the engine is ready, so one
  // image may be answered twice before the other is: each is waited for by its path.
  for (const char* name : {"beach.png", "dunes.png"}) {
    const std::string path = (fs::canonical(media) / name).string();
    const auto probed = [&](const json& l) {
      return testing::worker_message("media_info")(l) && l["payload"]["data"]["media_path"] == path;
    };
    ASSERT_TRUE(driver.wait_for(probed)) << name;
  }
  const json snapshot = driver.call("get_snapshot", json::object());
  std::vector<std::string> ids;
  for (const auto& item : snapshot["ok"]["media"]) ids.push_back(item["id"]);
  ASSERT_EQ(ids.size(), 2u) << snapshot;

  const json input = {{"media_ids", ids},
                      {"batch_mode", true},
                      {"task", "upscale"},
                      {"model_id", "__custom__"},
                      {"video_model_id", "frame_by_frame"},
                      {"preprocess_model_id", ""},
                      {"custom_model_path", checkpoint.string()},
                      {"output_directory", out.string()},
                      {"output_format", "png"},
                      {"output_scale", 2},
                      {"preserve_metadata", false},
                      {"jpeg_quality", 95},
                      {"device", "cpu"},
                      {"tile_size", 32},
                      {"halo", 4},
                      {"precision", "fp32"},
                      {"safe_memory", false},
                      {"deflicker", false},
                      {"deflicker_window", 3},
                      {"video_container", "mp4"},
                      {"video_crf", 18},
                      {"enable_face_model", false},
                      {"face_fidelity", 70},
                      {"enable_live_preview", false},
                      {"allow_unsafe_pickle_model", false}};
  const json started = driver.call("start_jobs", {{"input", input}});
  ASSERT_EQ(started["ok"], nullptr) << started;
  // One job at a time: the second starts only after the first completed.
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed"), 2));
  const json after = driver.call("get_snapshot", json::object());
  const auto status = driver.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();

  for (const auto& job : after["ok"]["jobs"]) EXPECT_EQ(job["status"], "completed") << job;
  struct Expected {
    const char* name;
    int width, height;
  };
  for (const Expected& e :
       {Expected{"beach_upscaled_2x.png", 80, 60}, Expected{"dunes_upscaled_2x.png", 48, 36}}) {
    int width = 0, height = 0, channels = 0;
    ASSERT_NE(stbi_info((out / e.name).c_str(), &width, &height, &channels), 0) << e.name;
    EXPECT_EQ(width, e.width) << e.name;
    EXPECT_EQ(height, e.height) << e.name;
  }
  // Only the outputs are left: the scratch folders went with their jobs.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace brivane
