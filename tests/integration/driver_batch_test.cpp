// A batch of images through the headless driver and the stand-in engine: every job's messages
// reach the page in the engine's order, one job after another, with a notification each.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "engine_test_support.h"
#include "platform/process.h"
#include "support/batch_input.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The test writes three small images, adds their folder to a driver and upscales them as one
// batch. It waits for the engine, then for the three media messages, and only then reads the ids
// needed to start the jobs. Once three completions and three notifications have arrived, it
// replays the recorded lines through a small state machine that checks the order of the jobs. Last
// come the final snapshot and the files in the output folder.
TEST(DriverBatch, ImagesRunInOrderWithANotificationEach) {
  testing::TempHome home;
  const fs::path media = home.root() / "media";
  const fs::path out = home.root() / "out";
  fs::create_directories(media);
  const char* names[] = {"a", "b", "c"};
  for (const char* name : names) {
    // A plain grey image of 32 by 24 pixels with 3 bytes each, 2304 bytes in all. A row is 32 * 3
    // = 96 bytes, the stride given to the writer.
    std::vector<unsigned char> pixels(32 * 24 * 3, 120);
    ASSERT_NE(stbi_write_png((media / (std::string(name) + ".png")).c_str(), 32, 24, 3,
                             pixels.data(), 32 * 3),
              0);
  }
  const fs::path checkpoint = home.root() / "net.safetensors";
  std::ofstream(checkpoint) << "weights";

  testing::DriverProcess driver;
  ASSERT_TRUE(driver.wait_for(testing::worker_message("engine_info")));
  ASSERT_TRUE(
      testing::done(driver.call("add_media", {{"paths", {media.string()}}, {"replace", false}})));
  // Adding the folder is answered separately from the engine's report on the files, so one report
  // per image is awaited before the snapshot is read.
  ASSERT_TRUE(driver.wait_for(testing::worker_message("media_info"), 3));
  const json snapshot = driver.call("get_snapshot", json::object());
  std::vector<std::string> ids;
  for (const auto& item : snapshot["ok"]["media"]) ids.push_back(item["id"]);
  ASSERT_EQ(ids.size(), 3u);
  const json input = testing::checkpoint_batch_input(ids, checkpoint, out);
  const json started = driver.call("start_jobs", {{"input", input}});
  ASSERT_TRUE(testing::done(started));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed"), 3));
  // A notification follows its completion, so waiting for the completions alone could leave the
  // last one out of the lines replayed below.
  ASSERT_TRUE(driver.wait_for([](const json& l) { return l.contains("notify"); }, 3));

  // Per job, in the order the page saw them: started, its stages, progress and tiles, completed;
  // no job starts before the one before it completed, and each completion is announced.
  std::vector<std::string> flow;
  // The id of the job in progress, or empty between jobs. A start requires it to be empty, and
  // other job messages must carry the same id.
  std::string running;
  for (const auto& l : driver.lines()) {
    if (l.contains("notify")) {
      EXPECT_EQ(l["notify"],
                json({{"title", "Brivane finished"}, {"body", "Your enhanced media is ready."}}));
      flow.push_back("notify");
      continue;
    }
    if (l.value("event", "") != "worker-message") continue;
    const std::string type = l["payload"]["type"];
    const json& data = l["payload"]["data"];
    // Messages that belong to no job, such as the engine and media reports, have no job id and are
    // left out of the sequence.
    if (!data.is_object() || !data.contains("job_id")) continue;
    const std::string job = data["job_id"];
    if (type == "job_started") {
      EXPECT_EQ(running, "") << "a job started while " << running << " ran";
      running = job;
      flow.push_back("started");
    } else if (type == "job_completed") {
      EXPECT_EQ(job, running);
      running.clear();
      flow.push_back("completed");
    } else {
      EXPECT_EQ(job, running) << type;
      // Repeated progress is recorded once, so started, progress, progress, completed becomes
      // started, progress, completed, however many steps the engine reports.
      if (type == "progress" && flow.back() != "progress") flow.push_back("progress");
    }
  }
  EXPECT_EQ(flow, (std::vector<std::string>{"started", "progress", "completed", "notify", "started",
                                            "progress", "completed", "notify", "started",
                                            "progress", "completed", "notify"}));
  const json after = driver.call("get_snapshot", json::object());
  for (const auto& job : after["ok"]["jobs"]) EXPECT_EQ(job["status"], "completed") << job;
  EXPECT_EQ(after["ok"]["runtime"]["status_title"], "Complete") << after["ok"]["runtime"];
  for (const char* name : names) {
    int width = 0, height = 0, channels = 0;
    // Only the image's header is read here. Doubling 32 by 24 must give 64 by 48.
    ASSERT_NE(stbi_info((out / (std::string(name) + "_upscaled_2x.png")).c_str(), &width, &height,
                        &channels),
              0)
        << name;
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
  }
  // Three entries for three images: the batch leaves no other file in the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace brivane
