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

#include "platform/process.h"
#include "support/batch_input.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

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
  ASSERT_TRUE(testing::done(added));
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

  const json input = testing::checkpoint_batch_input(ids, checkpoint, out);
  const json started = driver.call("start_jobs", {{"input", input}});
  ASSERT_TRUE(testing::done(started));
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

// A folder the job cannot use fails that job alone: the next batch, into a good folder, still
// runs and the engine stays ready.
TEST(JobDriverTest, AnUnusableOutputFolderFailsItsJobAndTheNextBatchCompletes) {
  testing::TempHome home;
  const fs::path media = fs::canonical(home.root()) / "media";
  fs::create_directories(media);
  const fs::path checkpoint = home.root() / "net.safetensors";
  std::ofstream(checkpoint) << "weights";

  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make_folder;  // empty path: not on this system
  };
  const Case cases[] = {
      {"read-only folder",
       [](const fs::path& root) {
         const fs::path folder = root / "locked";
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         // With privileges that ignore permissions the folder is not read-only to us.
         if (std::ofstream(folder / "probe").is_open()) return fs::path();
         return folder;
       }},
      {"working folder name too long",
       [](const fs::path& root) {
         // The output's own path fits; the working folder beside it does not.
         fs::path folder = root;
         while (folder.native().size() < 4046) folder /= std::string(20, 'd');
         fs::create_directories(folder);
         return folder;
       }},
  };

  testing::DriverProcess driver;
  size_t completed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bad = c.make_folder(fs::canonical(home.root()) / c.name);
    if (bad.empty()) continue;
    const fs::path good = home.root() / (std::string(c.name) + " out");
    fs::create_directories(media / c.name);
    write_png(media / c.name / "first.png", 16, 12);
    write_png(media / c.name / "second.png", 16, 12);
    for (const char* name : {"first.png", "second.png"}) {
      const json added = driver.call(
          "add_media", {{"paths", {(media / c.name / name).string()}}, {"replace", false}});
      ASSERT_TRUE(testing::done(added));
      const std::string path = (media / c.name / name).string();
      ASSERT_TRUE(driver.wait_for([&](const json& l) {
        return testing::worker_message("media_info")(l) &&
               l["payload"]["data"]["media_path"] == path;
      }));
    }
    std::string first, second;
    const json listed = driver.call("get_snapshot", json::object());
    for (const auto& item : listed["ok"]["media"]) {
      if (item["path"] == (media / c.name / "first.png").string()) first = item["id"];
      if (item["path"] == (media / c.name / "second.png").string()) second = item["id"];
    }

    const json refused = driver.call(
        "start_jobs", {{"input", testing::checkpoint_batch_input({first}, checkpoint, bad)}});
    EXPECT_TRUE(testing::done(refused));
    const json started = driver.call(
        "start_jobs", {{"input", testing::checkpoint_batch_input({second}, checkpoint, good)}});
    ASSERT_TRUE(testing::done(started));
    ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed"), ++completed));

    const json after = driver.call("get_snapshot", json::object())["ok"];
    EXPECT_EQ(after["runtime"]["worker"], "ready") << after["runtime"];
    for (const auto& job : after["jobs"]) {
      if (job["media_id"] == first) {
        EXPECT_EQ(job["status"], "failed") << job;
        EXPECT_NE(job["error"].get<std::string>().find(bad.string()), std::string::npos) << job;
      } else if (job["media_id"] == second) {
        EXPECT_EQ(job["status"], "completed") << job;
      }
    }
    EXPECT_TRUE(fs::exists(good / "second_upscaled_2x.png"));
    std::error_code ec;
    fs::permissions(bad, fs::perms::owner_all, ec);
  }
  EXPECT_GT(completed, 0u);
  const auto status = driver.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// One run of the program with a working engine: the image is added and probed, and stays in the
// data folder for the runs after it. Answers the item's path as the queue stores it.
std::string add_probed_image(const fs::path& image) {
  const std::string path = fs::canonical(image).string();
  testing::DriverProcess driver;
  const json added = driver.call("add_media", {{"paths", {path}}, {"replace", false}});
  EXPECT_TRUE(testing::done(added));
  EXPECT_TRUE(driver.wait_for([&](const json& l) {
    return testing::worker_message("media_info")(l) && l["payload"]["data"]["media_path"] == path;
  }));
  const auto status = driver.finish();
  EXPECT_TRUE(status && status->success());
  return path;
}

// The next runs find an activated engine that cannot be started: the engine stays unavailable
// for the whole run, however long the test takes. Removing the marker brings the usual one back.
void break_the_engine(const fs::path& data_dir) {
  testing::write_bytes(data_dir / "engines" / "broken" / "engine" / "brivane-worker",
                       "not a program");
  testing::write_bytes(data_dir / "active-engine.txt", "broken");
}

json only_media(testing::DriverProcess& driver) {
  const json snapshot = driver.call("get_snapshot", json::object());
  EXPECT_EQ(snapshot["ok"]["media"].size(), 1u) << snapshot;
  return snapshot["ok"]["media"][0];
}

// The page refreshes a preview on its own: done while no engine runs, the item waits for the
// next engine instead of being marked unreadable, and can be processed once one is ready.
TEST(JobDriverTest, ARefreshWithoutAnEngineLeavesTheItemToTheNextEngine) {
  testing::TempHome home;
  write_png(home.root() / "a.png", 16, 12);
  const std::string path = add_probed_image(home.root() / "a.png");
  const fs::path checkpoint = home.root() / "net.safetensors";
  std::ofstream(checkpoint) << "weights";

  break_the_engine(home.data_dir());
  std::string id;
  {
    testing::DriverProcess driver;
    EXPECT_EQ(only_media(driver)["probe_status"], "ready");
    const json refreshed = driver.call("probe_path", {{"path", path}});
    EXPECT_EQ(refreshed["err"], "the inference engine is not ready") << refreshed;
    const json item = only_media(driver);
    EXPECT_EQ(item["probe_status"], "pending") << item;
    EXPECT_EQ(item["error"], "") << item;
    id = item["id"];
    const json refused = driver.call(
        "start_jobs", {{"input", testing::checkpoint_batch_input({id}, checkpoint, home.root())}});
    EXPECT_EQ(refused["err"], "the preview for a.png is still being prepared") << refused;
    ASSERT_TRUE(driver.finish());
  }

  fs::remove(home.data_dir() / "active-engine.txt");
  testing::DriverProcess driver;
  ASSERT_TRUE(driver.wait_for([&](const json& l) {
    return testing::worker_message("media_info")(l) && l["payload"]["data"]["media_path"] == path;
  }));
  EXPECT_EQ(only_media(driver)["probe_status"], "ready");
  const json started = driver.call(
      "start_jobs", {{"input", testing::checkpoint_batch_input({id}, checkpoint, home.root())}});
  ASSERT_TRUE(testing::done(started));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));
  EXPECT_TRUE(fs::exists(home.root() / "a_upscaled_2x.png"));
  ASSERT_TRUE(driver.finish());
}

// A queued job names its model's file: the model stays until the job is done or cancelled.
TEST(JobDriverTest, AModelAQueuedJobNamesIsNotRemoved) {
  testing::TempHome home;
  write_png(home.root() / "a.png", 16, 12);
  add_probed_image(home.root() / "a.png");
  // The catalog's model, present with its listed size (the engine never starts to read it).
  const fs::path model = testing::install_quick_model(home);

  // No engine runs, so the job stays queued and no job is active.
  break_the_engine(home.data_dir());
  testing::DriverProcess driver;
  const std::string id = only_media(driver)["id"];
  const json started = driver.call(
      "start_jobs",
      {{"input", testing::batch_input({id}, home.root(), {{"model_id", "span_photo_x4"}})}});
  ASSERT_TRUE(testing::done(started));
  const json snapshot = driver.call("get_snapshot", json::object())["ok"];
  ASSERT_EQ(snapshot["jobs"].size(), 1u) << snapshot;
  EXPECT_EQ(snapshot["jobs"][0]["status"], "queued");

  const json refused = driver.call("remove_model", {{"modelId", "span_photo_x4"}});
  EXPECT_EQ(refused["err"], "finish or cancel processing before removing a model") << refused;
  EXPECT_EQ(fs::file_size(model), 4546346u);

  ASSERT_TRUE(testing::done(driver.call("cancel_jobs", json::object())));
  const json removed = driver.call("remove_model", {{"modelId", "span_photo_x4"}});
  EXPECT_TRUE(testing::done(removed));
  EXPECT_FALSE(fs::exists(model));
  ASSERT_TRUE(driver.finish());
}

}  // namespace
}  // namespace brivane
