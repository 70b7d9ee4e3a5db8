// start_edit, open_edit_link and an editing model's removal through the command table, with a
// recording engine link in place of the engine.
#include "editing/edit_commands.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../queue/job_test_support.h"
#include "edit_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kQueueActive =
    "the processing queue is already active; cancel it before starting another batch";

class EditCommandsTest : public testing::JobsFixture {
 public:
  // The refusal cases arrange the state from outside.
  using JobsFixture::add_media;
  using JobsFixture::root_;
  using JobsFixture::set_worker;
  using JobsFixture::state_;

 protected:
  void SetUp() override {
    JobsFixture::SetUp();
    register_editing_commands(table_);
    register_catalog_commands(table_);
    models_ = state_->paths.models_dir;
    runtime_ = testing::write_file(root_ / "tools" / "sd-cli", "runtime");
  }

  // An engine that edits on cuda:0, and the flux Q4_0 model in the library.
  void ready_for_edit() {
    set_worker("ready");
    EngineInfo engine;
    engine.features = {"face_aware", "image_edit"};
    **lock_state(state_->engine) = engine;
    DeviceInfo cpu, gpu;
    cpu.id = "cpu";
    gpu.id = "cuda:0";
    (*lock_state(state_->capabilities))->devices = {cpu, gpu};
    testing::install_edit_model(models_, "flux2_klein_4b_q4_0");
  }

  json edit_input(const std::string& media_id) {
    return {{"media_id", media_id},
            {"model_id", "flux2_klein_4b_q4_0"},
            {"prompt", " orange sky "},
            {"runtime_path", runtime_.string()},
            {"device", "cuda:0"},
            {"max_dimension", 512},
            {"steps", 4},
            {"seed", 7},
            {"accepted_terms", false},
            {"output_directory", out_.string()}};
  }
  json edit(const json& input) { return call("start_edit", {{"input", input}}); }

  fs::path models_;
  fs::path runtime_;
};

TEST_F(EditCommandsTest, AnEditBecomesOneJobWhoseRequestTheRunnerSends) {
  ready_for_edit();
  const std::string media = add_media("cat.final.png");
  // The runtime as the user may name it: through a link, which is stored resolved.
  fs::create_symlink(runtime_, root_ / "runtime-link");
  json input = edit_input(media);
  input["runtime_path"] = (root_ / "runtime-link").string();
  const json answer = edit(input);
  ASSERT_TRUE(last_.ok) << answer;
  EXPECT_EQ(answer, nullptr);

  const auto jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job.media_id, media);
  EXPECT_EQ(job.status, "starting");
  const std::string output =
      (out_ / ("cat.final_brivane_edit_" + job.id.substr(0, 8) + ".png")).string();
  const json stored = {{"data",
                        {{"accepted_terms", false},
                         {"bundle_dir", (models_ / "flux2-klein-4b").string()},
                         {"device", "cuda:0"},
                         {"image_path", (root_ / "media" / "cat.final.png").string()},
                         {"job_id", job.id},
                         {"max_dimension", 512},
                         {"model_id", "flux2_klein_4b_q4_0"},
                         {"output_path", output},
                         {"prompt", " orange sky "},
                         {"runtime_path", runtime_.string()},
                         {"seed", 7},
                         {"steps", 4}}},
                       {"type", "edit_job_request"}};
  EXPECT_EQ(job.request, stored);
  // The scratch keys go only into what the runner sends.
  const auto sent = link_->sent();
  ASSERT_EQ(sent.size(), 1u);
  json with_scratch = stored;
  with_scratch["data"]["scratch_directory"] = link_->scratch()->string();
  with_scratch["data"]["output_temporary_directory"] = link_->scratch()->string();
  EXPECT_EQ(sent[0], with_scratch);
  EXPECT_EQ(runtime().active_job_id, job.id);
  EXPECT_EQ(app_->events().back(), "state-changed");
}

TEST_F(EditCommandsTest, TheStoredTextIsCompactAndStartsWithData) {
  ready_for_edit();
  ASSERT_TRUE(edit(edit_input(add_media("photo.png"))) == nullptr) << last_.json;
  auto db = lock_state(state_->database);
  auto stmt = (*db)->db().prepare("SELECT request_json FROM jobs").value();
  ASSERT_TRUE(stmt.step().value());
  const std::string text = stmt.column_text(0).value();
  EXPECT_EQ(text.rfind("{\"data\":{\"accepted_terms\":false,\"bundle_dir\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"seed\":7,\"steps\":4},\"type\":\"edit_job_request\"}"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("scratch"), std::string::npos);
}

struct Refusal {
  const char* name;
  std::function<void(EditCommandsTest&, json& input)> arrange;
  std::string message;
};

// The case's name instead of its bytes in the test's description.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class EditRefusalTest : public EditCommandsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EditRefusalTest, ComesInItsOrderWithItsTextAndLeavesNoJob) {
  ready_for_edit();
  json input = edit_input(add_media("photo.png"));
  GetParam().arrange(*this, input);
  const size_t jobs_before = stored_jobs().size();
  const json answer = edit(input);
  EXPECT_FALSE(last_.ok);
  EXPECT_EQ(answer, GetParam().message);
  EXPECT_EQ(stored_jobs().size(), jobs_before);
  EXPECT_TRUE(link_->sent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EditRefusalTest,
    ::testing::Values(
        Refusal{"an update is being installed",
                [](EditCommandsTest& t, json&) { t.state_->update_state.update_installing = true; },
                "An update is being installed"},
        Refusal{"the queue is active, and the engine is not ready either",
                [](EditCommandsTest& t, json& in) {
                  t.set_worker("starting");
                  auto db = lock_state(t.state_->database);
                  ASSERT_TRUE(insert_queued_job(**db, "other-job",
                                                in["media_id"].get<std::string>(), "{}"));
                },
                kQueueActive},
        Refusal{"the engine is not ready", [](EditCommandsTest& t, json&) { t.set_worker("busy"); },
                "Wait for the editing worker to become ready."},
        Refusal{"the engine has not described itself",
                [](EditCommandsTest& t, json&) { **lock_state(t.state_->engine) = std::nullopt; },
                "This worker does not support editing. Update Brivane."},
        Refusal{"the engine cannot edit",
                [](EditCommandsTest& t, json&) {
                  (**lock_state(t.state_->engine))->features = {"face_aware"};
                },
                "This worker does not support editing. Update Brivane."},
        Refusal{"an unknown model before a broken prompt",
                [](EditCommandsTest&, json& in) {
                  in["model_id"] = "realesrgan_x4plus";
                  in["prompt"] = "";
                },
                "Unknown editing model."},
        Refusal{"a model id in other case",
                [](EditCommandsTest&, json& in) { in["model_id"] = "FLUX2_KLEIN_4B_Q4_0"; },
                "Unknown editing model."},
        Refusal{"a broken prompt before a missing device",
                [](EditCommandsTest&, json& in) {
                  in["prompt"] = std::string("a\0b", 3);
                  in["device"] = "cuda:9";
                },
                "Describe the edit in 1\u20134000 characters."},
        Refusal{"the device word before a model that is not installed",
                [](EditCommandsTest&, json& in) {
                  in["model_id"] = "flux2_klein_4b_q8_0";
                  in["device"] = "cpu";
                },
                "Select Apple Silicon Metal or a CUDA/ROCm GPU for editing."},
        Refusal{"a model that is not installed",
                [](EditCommandsTest&, json& in) { in["model_id"] = "flux2_klein_4b_q8_0"; },
                "Download all components of the editing model first."},
        Refusal{"a device the engine did not report",
                [](EditCommandsTest&, json& in) { in["device"] = "cuda:1"; },
                "The selected editing GPU is unavailable."},
        Refusal{"cuda: alone", [](EditCommandsTest&, json& in) { in["device"] = "cuda:"; },
                "The selected editing GPU is unavailable."},
        Refusal{"a runtime folder",
                [](EditCommandsTest& t, json& in) { in["runtime_path"] = t.root_.string(); },
                "Choose the native editing runtime."},
        Refusal{"an unknown media item",
                [](EditCommandsTest&, json& in) { in["media_id"] = "nope"; },
                "Choose an image to edit."},
        Refusal{"a video",
                [](EditCommandsTest& t, json& in) { in["media_id"] = t.add_media("clip.mp4"); },
                "Wait for a valid image preview before editing."},
        Refusal{"a probe still pending",
                [](EditCommandsTest& t, json& in) {
                  in["media_id"] = t.add_media("late.png", "pending");
                },
                "Wait for a valid image preview before editing."},
        Refusal{"a failed probe",
                [](EditCommandsTest& t, json& in) {
                  in["media_id"] = t.add_media("bad.png", "failed");
                },
                "Wait for a valid image preview before editing."},
        Refusal{"an image deleted after its probe",
                [](EditCommandsTest& t, json& in) {
                  in["media_id"] = t.add_media("gone.png");
                  fs::remove(t.root_ / "media" / "gone.png");
                },
                "Wait for a valid image preview before editing."},
        Refusal{"an output folder that is a file",
                [](EditCommandsTest& t, json& in) {
                  in["output_directory"] = testing::write_file(t.root_ / "not-a-folder").string();
                },
                "output path is not a directory"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(EditCommandsTest, ARuntimePathThatDoesNotResolveIsAnIoError) {
  ready_for_edit();
  const std::string media = add_media("photo.png");
  json input = edit_input(media);
  input["runtime_path"] = (root_ / "missing" / "sd-cli").string();
  const json answer = edit(input);
  EXPECT_FALSE(last_.ok);
  EXPECT_EQ(answer.get<std::string>().rfind("I/O error: ", 0), 0u) << answer;
  // Not a whole path: refused before anything is looked up.
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {"", "the path in `runtime_path` is empty"},
      {"sd-cli", "the path in `runtime_path` is not absolute: sd-cli"},
      {(root_ / "sd-cli").string() + std::string(1, '\0') + "x",
       "the path in `runtime_path` contains a NUL character"},
  };
  for (const Case& c : cases) {
    input["runtime_path"] = c.path;
    EXPECT_EQ(edit(input), c.answer);
  }
  // The output folder is held to the same rule.
  input = edit_input(media);
  input["output_directory"] = "out";
  EXPECT_EQ(edit(input), "the path in `output_directory` is not absolute: out");
  EXPECT_TRUE(stored_jobs().empty());
}

TEST_F(EditCommandsTest, ABlankOutputFolderMeansTheDefaultOne) {
  ready_for_edit();
  json input = edit_input(add_media("photo.png"));
  input["output_directory"] = " \u3000 ";
  ASSERT_TRUE(edit(input) == nullptr) << last_.json;
  const fs::path default_dir = fs::canonical(state_->paths.default_output_dir);
  EXPECT_EQ(
      fs::path(stored_jobs()[0].request["data"]["output_path"].get<std::string>()).parent_path(),
      default_dir);
}

TEST_F(EditCommandsTest, AMissingOutputFolderIsCreatedWithItsParents) {
  ready_for_edit();
  json input = edit_input(add_media("photo.png"));
  input["output_directory"] = (root_ / "new" / "edits").string();
  ASSERT_TRUE(edit(input) == nullptr) << last_.json;
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "edits"));
}

TEST_F(EditCommandsTest, TheInputArgumentIsReadBeforeTheBodyRuns) {
  ready_for_edit();
  const std::string media = add_media("photo.png");
  json negative = edit_input(media);
  negative["seed"] = -1;
  EXPECT_EQ(edit(negative),
            "invalid args `input` for command `start_edit`: invalid value: integer `-1`, "
            "expected u32");
  const json as_array = {
      media, "flux2_klein_4b_q4_0", "sky", runtime_.string(), "cuda:0", 512, 4, 7,
      false, out_.string()};
  EXPECT_EQ(edit(as_array), nullptr) << last_.json;
  EXPECT_EQ(stored_jobs().size(), 1u);
}

TEST_F(EditCommandsTest, ALinkOpensTheModelsPageOnce) {
  struct Case {
    std::string model_id, link;
    std::optional<std::string> opened;  // else the refusal below
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"flux2_klein_4b_q4_0", "source", "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B",
       ""},
      {"flux2_klein_4b_q4_0", "license",
       "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B/blob/main/LICENSE.md", ""},
      {"qwen_edit_2511_q6_k", "license",
       "https://huggingface.co/Qwen/Qwen-Image-Edit-2511/blob/main/LICENSE", ""},
      {"flux2_klein_4b_q4_0", "License", std::nullopt, "Unknown link."},
      {"flux2_klein_4b_q4_0", "licence", std::nullopt, "Unknown link."},
      {"flux2_klein_4b_q4_0", "", std::nullopt, "Unknown link."},
      {"realesrgan_x4plus", "source", std::nullopt, "Unknown editing model."},
      {"nope", "nope", std::nullopt, "Unknown editing model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_id + " " + c.link);
    const size_t before = app_->records().size();
    const json answer = call("open_edit_link", {{"modelId", c.model_id}, {"link", c.link}});
    const auto records = app_->records();
    const std::vector<json> added(records.begin() + static_cast<long>(before), records.end());
    if (c.opened) {
      EXPECT_TRUE(last_.ok) << answer;
      EXPECT_EQ(added, (std::vector<json>{{{"open", *c.opened}}}));
    } else {
      EXPECT_EQ(answer, c.refusal);
      EXPECT_TRUE(added.empty());
    }
  }
}

TEST(EditLinkLauncherTest, ALauncherFailureIsAValidationErrorWithItsText) {
  testing::TempHome home;
  auto state = create_app_state().value();
  testing::FailingLauncherApp app;
  auto opened = open_edit_link(*state, app, "flux2_klein_4b_q4_0", "source");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(format_app_error(opened.error()),
            "I/O error: No application is registered for this file");
}

TEST_F(EditCommandsTest, RemovingAnEditingModelDeletesItsFilesAndAnnouncesIt) {
  testing::install_edit_model(models_, "flux2_klein_4b_q4_0");
  testing::install_edit_model(models_, "flux2_klein_4b_q8_0");
  EXPECT_EQ(call("remove_model", {{"modelId", "flux2_klein_4b_q8_0"}}), nullptr) << last_.json;
  EXPECT_EQ(app_->events().back(), "state-changed");
  EXPECT_FALSE(fs::exists(models_ / "flux2-klein-4b" / "flux-2-klein-4b-Q8_0.gguf"));
  EXPECT_TRUE(fs::exists(models_ / "flux2-klein-4b" / "flux2-vae.safetensors"));
  EXPECT_TRUE(testing::edit_model_installed(models_, "flux2_klein_4b_q4_0"));
  EXPECT_EQ(call("remove_model", {{"modelId", "no_such_model"}}), "unknown image model");
}

}  // namespace
}  // namespace brivane
