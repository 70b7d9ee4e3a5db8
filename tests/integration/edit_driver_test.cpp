// An edit from end to end: the headless driver, the stand-in engine reporting a GPU and the
// stand-in editing runtime the build puts where a development run finds it, with the model's
// files as sparse stand-ins.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "editing/edit_records.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sets an environment variable for the lifetime of the object. The destructor removes the variable
// instead of putting an earlier value back, and only the pointer to the name is kept, so the name
// must outlive the object; a string literal does. Copying is deleted because the first copy
// destroyed would unset the variable while the other still relied on it.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

// Each test creates its DriverProcess as a local variable, so the driver starts after the members
// and SetUp have prepared the home folder, the environment and the model files, and it is
// destroyed before they are.
class EditDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the developer's shell says, the search here starts from the build's folders.
    unsetenv("BRIVANE_EDIT_RUNTIME");
    models_ = home_.models_dir();
    const auto list = edit_models_from_json(builtin_edit_models_text(), models_).value();
    const auto model = find_edit_model(list, "flux2_klein_4b_q4_0").value();
    // Each file gets the size the model list declares for it, under the family folder, while being
    // sparse so that a model's full size need not be written to disk.
    for (const auto& file : model.files)
      testing::sparse_file(models_ / model.family / file.filename, file.size_bytes);
    fs::create_directories(home_.root() / "media");
  }

  // An image added and probed, with the engine ready; answers its media id.
  std::string add_image(testing::DriverProcess& driver, int width, int height) {
    // The extra dot in the name matters: the output name is later expected to start with
    // "cat.final", so only the last extension may be dropped.
    const fs::path image = home_.root() / "media" / "cat.final.png";
    // Three bytes per pixel with no row padding: 80 by 60 takes 14400 bytes, with a stride of 240.
    std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3), 90);
    EXPECT_NE(stbi_write_png(image.c_str(), width, height, 3, pixels.data(), width * 3), 0);
    EXPECT_TRUE(
        testing::done(driver.call("add_media", {{"paths", {image.string()}}, {"replace", false}})));
    EXPECT_TRUE(driver.wait_for(testing::worker_message("capabilities_info")));
    EXPECT_TRUE(driver.wait_for(testing::worker_message("media_info")));
    const Json snapshot = driver.call("get_snapshot", Json::object());
    return snapshot["ok"]["media"][0]["id"];
  }

  Json edit_input(const std::string& media, const std::string& runtime) {
    return {{"media_id", media},
            {"model_id", "flux2_klein_4b_q4_0"},
            {"prompt", "an orange sky"},
            {"runtime_path", runtime},
            {"device", "cuda:0"},
            {"max_dimension", 512},
            {"steps", 4},
            {"seed", 7},
            {"accepted_terms", false},
            {"output_directory", (home_.root() / "out").string()}};
  }

  testing::TempHome home_;
  // Adds the "cuda:0" that edit_input asks for; it has to be set before a driver is started, since
  // a child gets its environment at its start.
  EnvVar devices_{"BRIVANE_FAKE_ENGINE_DEVICES", "cpu,cuda:0"};
  fs::path models_;
};

TEST_F(EditDriverTest, TheSnapshotCarriesTheModelsAndTheRuntimeFoundBesideTheProgram) {
  testing::DriverProcess driver;
  const Json answer = driver.call("get_snapshot", Json::object());
  const std::string runtime = std::string(BRIVANE_BINARY_DIR) + "/bin/engine/_internal/edit/sd-cli";
  EXPECT_EQ(answer["ok"]["edit"]["runtime_path"], runtime);
  // The record's exact text: the models in list order with their 16 keys, then the path.
  EditCatalog expected{edit_models_from_json(builtin_edit_models_text(), models_).value(), runtime};
  // The list was read again after SetUp created the files, so the flag reflects them. The fixed
  // index ties this check to the order of the built-in list.
  EXPECT_TRUE(expected.models[6].installed);
  const std::string text = ",\"edit\":" + json::to_json(expected) + "}";
  const auto raw = driver.raw_lines();
  // The snapshot has to be the driver's first call, as its answer is found by id 1. The raw line
  // is compared because parsing into Json would lose the order of the keys.
  const auto line = std::find_if(
      raw.begin(), raw.end(), [](const std::string& l) { return l.rfind("{\"id\":1,", 0) == 0; });
  ASSERT_NE(line, raw.end());
  // The brace in the text closes "ok" and the one added here closes the whole answer, so "edit"
  // must be the last field of the snapshot.
  EXPECT_TRUE(line->ends_with(text + "}")) << *line;
}

TEST_F(EditDriverTest, AnEditEndsAsAPngAtItsOutputPathThroughBothStandIns) {
  testing::DriverProcess driver;
  const std::string media = add_image(driver, 80, 60);
  const std::string runtime =
      driver.call("get_snapshot", Json::object())["ok"]["edit"]["runtime_path"];
  // The answer only says that the job was started; its result is read after job_completed arrives.
  const Json started = driver.call("start_edit", {{"input", edit_input(media, runtime)}});
  ASSERT_TRUE(testing::done(started));
  ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));

  const Json snapshot = driver.call("get_snapshot", Json::object());
  ASSERT_EQ(snapshot["ok"]["jobs"].size(), 1u);
  const Json job = snapshot["ok"]["jobs"][0];
  EXPECT_EQ(job["status"], "completed") << job;
  const std::string output = job["output_path"];
  // The canonical form is needed in case the temporary folder is reached through a link.
  EXPECT_EQ(fs::path(output).parent_path(), fs::canonical(home_.root() / "out"));
  EXPECT_TRUE(fs::path(output).filename().string().starts_with("cat.final_brivane_edit_"))
      << output;
  int width = 0, height = 0, channels = 0;
  ASSERT_NE(stbi_info(output.c_str(), &width, &height, &channels), 0) << output;
  // Resampled so that the longer side is max_dimension.
  EXPECT_EQ(width, 512);
  // The 80 by 60 source is scaled by 512 / 80 = 6.4, and 60 * 6.4 = 384.
  EXPECT_EQ(height, 384);
  // The runtime's steps arrived as the engine's ordinary progress.
  const auto lines = driver.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Json& l) {
    // The message check comes first, so the payload is indexed only on progress lines.
    return testing::worker_message("progress")(l) && l["payload"]["data"]["unit"] == "steps";
  }));
  // Only the result is left in the output folder: the job's scratch folder went with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.root() / "out"), fs::directory_iterator()),
            1);
}

TEST_F(EditDriverTest, ARuntimeThatWritesNoPngFailsItsJobWithItsExit) {
  testing::DriverProcess driver;
  const std::string media = add_image(driver, 40, 30);
  // /bin/false exits with status 1 and writes nothing, which gives both halves of the expected
  // message.
  const Json started = driver.call("start_edit", {{"input", edit_input(media, "/bin/false")}});
  ASSERT_TRUE(testing::done(started));
  Json failed;
  // The predicate also copies the failure's data out, so the message can be checked after the
  // wait.
  ASSERT_TRUE(driver.wait_for([&](const Json& l) {
    if (!testing::worker_message("job_failed")(l)) return false;
    failed = l["payload"]["data"];
    return true;
  }));
  EXPECT_EQ(failed["error_message"],
            "the editing runtime exited with status 1 without writing a PNG");
}

TEST_F(EditDriverTest, AModelLinkOpensExactlyOnce) {
  testing::DriverProcess driver;
  const Json answer =
      driver.call("open_edit_link", {{"modelId", "flux2_klein_4b_q4_0"}, {"link", "license"}});
  ASSERT_TRUE(testing::done(answer));
  const auto lines = driver.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const Json& l) {
                            return l.contains("open") &&
                                   l["open"] ==
                                       "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B/"
                                       "blob/main/LICENSE.md";
                          }),
            1);
  // Counting every "open" line as well rules out a second, different link, which the count above
  // would miss.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const Json& l) { return l.contains("open"); }),
      1);
}

}  // namespace
}  // namespace brivane
