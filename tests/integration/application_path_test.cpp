// One run of the headless driver through every subsystem once, as a session at the window would
// go: start-up, settings, a batch with a catalog model, a benchmark, the update status and check,
// a refused download, an edit, the help and recovery commands, and a clean exit. The stand-in
// engine reports a GPU beside the CPU; the catalog and editing models are sparse stand-ins of
// their exact sizes.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "editing/edit_records.h"
#include "support/batch_input.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool is_open_of(const Json& line, const std::string& target) {
  return line.contains("open") && line["open"] == target;
}

class ApplicationPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the developer's shell says, the editing runtime is the one beside the driver.
    unsetenv("BRIVANE_EDIT_RUNTIME");
    const fs::path models = home_.models_dir();
    // The Quick model, which the batch and the benchmark use.
    testing::install_quick_model(home_);
    const auto edit_models = edit_models_from_json(builtin_edit_models_text(), models).value();
    const auto model = find_edit_model(edit_models, "flux2_klein_4b_q4_0").value();
    for (const auto& file : model.files)
      testing::sparse_file(models / model.family / file.filename, file.size_bytes);
    fs::create_directories(home_.root() / "media");
    image_ = home_.root() / "media" / "harbour.png";
    std::vector<unsigned char> pixels(40 * 30 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
    ASSERT_NE(stbi_write_png(image_.c_str(), 40, 30, 3, pixels.data(), 40 * 3), 0);
  }

  std::vector<std::string> engine_log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempHome home_;
  fs::path log_ = home_.root() / "engine.log";
  testing::ScopedEnv log_env_{"BRIVANE_FAKE_ENGINE_LOG", log_.string()};
  testing::ScopedEnv devices_{"BRIVANE_FAKE_ENGINE_DEVICES", "cpu,cuda:0"};
  fs::path image_;
};

TEST_F(ApplicationPathTest, OneRunTouchesEverySubsystemAndExitsCleanly) {
  testing::DriverProcess driver;
  auto snapshot = [&] { return driver.call("get_snapshot", Json::object())["ok"]; };
  auto expect_null = [](const Json& answer) {
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer.dump();
  };
  const fs::path out = fs::weakly_canonical(home_.root() / "out");
  fs::create_directories(out);

  // 1. Start-up: the whole state, then the engine's handshake and devices.
  const Json boot = driver.call("bootstrap", Json::object())["ok"];
  ASSERT_TRUE(boot.is_object()) << boot.dump();
  EXPECT_EQ(boot["media"], Json::array());
  ASSERT_TRUE(driver.wait_for(testing::worker_message("capabilities_info")));

  // 2. Settings are stored whole.
  Json settings = boot["settings"];
  settings["output_directory"] = out.string();
  settings["jpeg_quality"] = 81;
  expect_null(driver.call("save_settings", {{"settings", settings}}));
  std::ifstream settings_file(home_.data_dir() / "settings.json");
  const Json stored = Json::parse(settings_file);
  EXPECT_EQ(stored["ui"], settings);
  EXPECT_EQ(snapshot()["settings"], settings);

  // 3. A batch with the sparse catalog model leaves its output, which then opens.
  expect_null(driver.call("add_media", {{"paths", {image_.string()}}, {"replace", false}}));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("media_info")));
  const std::string media_id = snapshot()["media"][0]["id"];
  expect_null(driver.call("start_jobs",
                          {{"input", testing::batch_input({media_id}, out,
                                                          {{"model_id", "span_photo_x4"},
                                                           {"enable_live_preview", false}})}}));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));
  const Json job = snapshot()["jobs"][0];
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const std::string output = job["output_path"];
  EXPECT_EQ(fs::path(output).parent_path(), out);
  int width = 0, height = 0, channels = 0;
  ASSERT_NE(stbi_info(output.c_str(), &width, &height, &channels), 0) << output;
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);
  expect_null(driver.call("open_result", {{"path", output}}));
  ASSERT_TRUE(driver.wait_for([&](const Json& l) { return is_open_of(l, output); }));

  // 4. A benchmark on the CPU, answered by the engine.
  expect_null(driver.call("start_benchmark", {{"input", {{"device", "cpu"}}}}));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("benchmark_completed")));
  Json runtime = snapshot()["runtime"];
  EXPECT_EQ(runtime["status_title"], "Benchmark complete");
  EXPECT_EQ(runtime["worker"], "ready");
  EXPECT_EQ(runtime["active_job_id"], "");

  // 5. This build publishes no updates.
  const Json status = driver.call("update_status", Json::object())["ok"];
  EXPECT_EQ(status["configured"], false) << status.dump();
  EXPECT_EQ(status["stage"], "idle");
  EXPECT_EQ(driver.call("check_update", {{"channel", "beta"}})["err"],
            "Signed updates have not been configured for this build");

  // 6. A model whose terms forbid an automated download is refused before any request.
  EXPECT_EQ(driver.call("download_model", {{"modelId", "hat_s_x4_face"}, {"acceptedTerms", true}})
                .value("err", ""),
            "this model requires a manual upstream download because its terms are unclear");

  // 7. An edit on the GPU ends as a PNG; the model's licence page opens.
  const std::string edit_runtime = snapshot()["edit"]["runtime_path"];
  expect_null(driver.call("start_edit", {{"input",
                                          {{"media_id", media_id},
                                           {"model_id", "flux2_klein_4b_q4_0"},
                                           {"prompt", "a calm sea"},
                                           {"runtime_path", edit_runtime},
                                           {"device", "cuda:0"},
                                           {"max_dimension", 512},
                                           {"steps", 4},
                                           {"seed", 3},
                                           {"accepted_terms", false},
                                           {"output_directory", out.string()}}}}));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed"), 2));
  const Json jobs = snapshot()["jobs"];
  const auto edit = std::find_if(jobs.begin(), jobs.end(), [&](const Json& j) {
    return j["output_path"].is_string() && j["output_path"] != output;
  });
  ASSERT_NE(edit, jobs.end()) << jobs.dump();
  EXPECT_EQ((*edit)["status"], "completed");
  const std::string edited = (*edit)["output_path"];
  EXPECT_EQ(fs::path(edited).extension(), ".png");
  ASSERT_NE(stbi_info(edited.c_str(), &width, &height, &channels), 0) << edited;
  EXPECT_EQ(width, 512);
  EXPECT_EQ(height, 384);
  expect_null(
      driver.call("open_edit_link", {{"modelId", "flux2_klein_4b_q4_0"}, {"link", "license"}}));
  ASSERT_TRUE(driver.wait_for([](const Json& l) {
    return is_open_of(
        l, "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B/blob/main/LICENSE.md");
  }));

  // 8. The user guide, settings recovery and an emptied media list.
  expect_null(driver.call("open_user_guide", Json::object()));
  ASSERT_TRUE(
      driver.wait_for([](const Json& l) { return is_open_of(l, "https://brivane.com/guide"); }));
  expect_null(driver.call("recover_update_settings", Json::object()));
  EXPECT_EQ(snapshot()["settings"], settings);
  expect_null(driver.call("clear_media", Json::object()));
  EXPECT_EQ(snapshot()["media"], Json::array());

  // 9. End of input: a clean exit, after which the one engine got one shutdown request.
  const auto ended = driver.finish();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  const auto log = engine_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.find("\"type\":\"shutdown_request\"") != std::string::npos;
                          }),
            1);
  // Started once: no restart along the way.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("started "); }),
            1);
  // Each opener was asked once: the output, the licence page and the guide.
  const auto lines = driver.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const Json& l) { return l.contains("open"); }),
      3);
}

}  // namespace
}  // namespace brivane
