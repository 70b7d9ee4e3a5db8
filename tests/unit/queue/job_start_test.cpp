/*
 * Drives the start_jobs command from a JSON batch to stored jobs and, when the engine is ready, to
 * the first send. A batch passes its checks in a fixed order, then receives output names, is
 * stored as queued rows, and the runner may hand over one job. The fixture supplies the state,
 * database, engine link and page events that the tests inspect; start answers null on success or
 * the error text, and last_ keeps the reply. Some tests call resolve_output_directory and
 * validate_job_models directly, which skips the other steps.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_test_support.h"
#include "queue/job_start.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StartJobsTest : public testing::JobsFixture {
 protected:
  // Inserts a queued row directly, without the checks or the runner, so an item can be made busy.
  // ASSERT_TRUE in a helper returns from the helper alone; the test that called it goes on after a
  // failed insert.
  void queue_job_for(const std::string& media_id, const std::string& request = "{}") {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(insert_queued_job(**db, new_uuid_v4(), media_id, request));
  }
  // The guard from lock_state is a temporary that lives until the end of this statement, so the
  // assignment happens while it is held.
  void set_media_capabilities(json media) { (*lock_state(state_->capabilities))->media = media; }
};

TEST_F(StartJobsTest, StoresOneQueuedJobPerItemWithItsRequest) {
  const std::string a = add_media("beach.jpg");
  const std::string b = add_media("dunes.png");
  EXPECT_EQ(start(batch({a, b})), nullptr) << last_.json;

  const auto jobs = stored_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued"}));
  EXPECT_EQ(jobs[0].media_id, a);
  EXPECT_EQ(jobs[1].media_id, b);
  EXPECT_NE(jobs[0].id, jobs[1].id);
  EXPECT_EQ(jobs[0].request["type"], "job_request");
  // The same id stands in the row and inside the request, so it has to be chosen before the
  // request is built.
  EXPECT_EQ(jobs[0].request["data"]["job_id"], jobs[0].id);
  EXPECT_EQ(jobs[0].request["data"]["image_path"], (root_ / "media/beach.jpg").string());
  // The name is the source's stem, a task suffix with the scale, and the extension of the output
  // format: beach.jpg at scale 4 becomes beach_upscaled_4x.png.
  EXPECT_EQ(jobs[0].request["data"]["output_path"], (out_ / "beach_upscaled_4x.png").string());
  EXPECT_EQ(jobs[0].request["data"]["scratch_directory"], state_->paths.work_dir.string());
  EXPECT_EQ(jobs[0].request["data"]["model_path"], "/lib/up4.pth");
  EXPECT_TRUE(fs::is_directory(out_));
  // The engine is not ready: nothing was handed over, and the page was told once.
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});
}

TEST_F(StartJobsTest, OutputNamesCollideWithNothing) {
  const std::string beach = add_media("beach.jpg");
  // Another folder and extension but the same stem, so it wants the same output name as beach.jpg.
  const std::string other = add_media("sub/beach.png");
  const std::string clip = add_media("clip.mov");
  testing::write_file(out_ / "dunes_upscaled_4x.png");
  const std::string dunes = add_media("dunes.jpg");

  // The same item twice, and an existing file on disk.
  EXPECT_EQ(start(batch({beach, beach, dunes})), nullptr) << last_.json;
  // Names are reserved while the batch is being built, so the second beach gets _1 before anything
  // is written. For dunes it is the file on disk that forces the _1.
  EXPECT_EQ(output_names(),
            (std::vector<std::string>{"beach_upscaled_4x.png", "beach_upscaled_4x_1.png",
                                      "dunes_upscaled_4x_1.png"}));
  // A later batch: the earlier jobs are still queued and have written nothing yet, yet their
  // names stay theirs.
  EXPECT_EQ(start(batch({other})), nullptr) << last_.json;
  // The plain name and _1 belong to the two queued beach jobs, so the next free suffix is 2.
  EXPECT_EQ(output_names().back(), "beach_upscaled_4x_2.png");

  // A video takes its own suffix and the container as its extension, not output_format.
  json video = batch({clip});
  video["task"] = "video";
  video["output_scale"] = 2;
  video["video_container"] = "mkv";
  EXPECT_EQ(start(video), nullptr) << last_.json;
  EXPECT_EQ(output_names().back(), "clip_video_2x.mkv");
}

TEST_F(StartJobsTest, FinishedJobsNoLongerReserveTheirNames) {
  const std::string beach = add_media("beach.jpg");
  EXPECT_EQ(start(batch({beach})), nullptr) << last_.json;
  const std::string id = stored_jobs()[0].id;
  {
    // The guard's scope ends before the next start, which needs the same database.
    auto db = lock_state(state_->database);
    ASSERT_TRUE(update_job_outcome(**db, id, JobStatus::Failed, "", "engine failed"));
  }
  EXPECT_EQ(start(batch({beach})), nullptr) << last_.json;
  // The failed job wrote no file, so neither the stored jobs nor the disk hold the name and no _1
  // is added. A file left at that path would still block it.
  EXPECT_EQ(output_names().back(), "beach_upscaled_4x.png");
}

// Each case has several faults; the first failing step, and within a step the first item,
// decides the message. Nothing is stored in any case.
TEST_F(StartJobsTest, FirstFailingStepAndItemWin) {
  const std::string ready = add_media("ready.jpg");
  const std::string pending = add_media("pending.jpg", "pending");
  fs::remove(root_ / "media/pending.jpg");  // the probe state is looked at before the file
  const std::string broken = add_media("broken.jpg", "failed");
  const std::string clip = add_media("clip.mp4");
  const std::string deleted = add_media("deleted.jpg");
  fs::remove(root_ / "media/deleted.jpg");
  const std::string busy = add_media("busy.jpg");
  // This row makes the item busy, and it is the one job left in the table after the loop.
  queue_job_for(busy);
  testing::write_file(root_ / "a-file");

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // The order pinned here is settings, codecs, batch size, output folder, models, lookup of the
  // items, single mode, then the checks on each item. Moving a step changes which message the user
  // sees, so a new check needs a row with a fault on either side of it.
  const std::vector<Case> cases = {
      {"settings before codecs",
       [](json& in) {
         in["output_format"] = "gif";
         in["task"] = "video";
         in["video_codec"] = "h264";
       },
       "unsupported output or precision setting"},
      {"codecs before batch size",
       [](json& in) {
         in["task"] = "video";
         in["video_codec"] = "hevc";
         in["media_ids"] = json::array();
       },
       "H.264 and HEVC export use the codecs of this system or an FFmpeg installed on this "
       "computer. Install FFmpeg and select it under Advanced settings \u2192 Video, or choose "
       "AV1, VP9 or FFV1."},
      {"batch size before output folder",
       [&](json& in) {
         in["media_ids"] = json::array();
         in["output_directory"] = (root_ / "a-file").string();
       },
       "invalid batch size"},
      {"output folder before models",
       [&](json& in) {
         in["output_directory"] = (root_ / "a-file").string();
         in["model_id"] = "nosuchmodel";
       },
       "output path is not a directory"},
      {"models before media",
       [&](json& in) {
         in["model_id"] = "nosuchmodel";
         in["media_ids"] = {"nosuchmedia"};
       },
       "unknown image model"},
      {"missing item first",
       [&](json& in) {
         // Existence and the busy check run together, item by item. With the same two ids in the
         // other order, the next case gets the busy message.
         in["media_ids"] = {"nosuchmedia", busy};
       },
       "a selected media item no longer exists"},
      {"busy item first",
       [&](json& in) {
         in["media_ids"] = {busy, "nosuchmedia"};
       },
       "one or more selected items are already running or queued"},
      {"lookups before single mode",
       [&](json& in) {
         // The missing second item is reported although two items already break single mode, so
         // the lookups finish before the count is judged.
         in["batch_mode"] = false;
         in["media_ids"] = {ready, "nosuchmedia"};
       },
       "a selected media item no longer exists"},
      {"single mode before item checks",
       [&](json& in) {
         in["batch_mode"] = false;
         in["media_ids"] = {pending, ready};
       },
       "single mode accepts exactly one media item"},
      {"probe state before the file",
       [&](json& in) {
         // The first item passes, and the second is both unprobed and gone from disk; the probe
         // message must win.
         in["media_ids"] = {ready, pending};
       },
       "the preview for pending.jpg is still being prepared"},
      {"failed probe",
       [&](json& in) {
         in["media_ids"] = {broken, pending};
       },
       "broken.jpg could not be opened: unsupported codec"},
      {"file gone before a later item's kind",
       [&](json& in) {
         // An item goes through probe, file and kind before the next one is looked at. The missing
         // second file therefore wins over the third item's wrong kind, and in the next case the
         // first item's kind wins over the second's failed probe.
         in["media_ids"] = {ready, deleted, clip};
       },
       "deleted.jpg is no longer available"},
      {"kind before a later item's probe",
       [&](json& in) {
         in["media_ids"] = {clip, broken};
       },
       "the chosen task does not match one or more media items"},
  };
  for (const Case& c : cases) {
    // A fresh valid batch for each case keeps one case's faults out of the next.
    json in = batch({ready});
    c.change(in);
    EXPECT_EQ(start(in), c.expected) << c.name;
    EXPECT_FALSE(last_.ok);
  }
  EXPECT_EQ(stored_jobs().size(), 1u);  // the busy item's own job
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(StartJobsTest, UpdateInstallationRefusesFirst) {
  // The batch is also empty and has a bad format, so this answer shows that the update flag is
  // looked at before either.
  state_->update_state.update_installing = true;
  json in = batch({});
  in["output_format"] = "gif";
  EXPECT_EQ(start(in), "An update is being installed");
}

TEST_F(StartJobsTest, ArgumentThatIsNotABatchFailsBeforeTheBody) {
  EXPECT_EQ(call("start_jobs", json::object()),
            "invalid args `input` for command `start_jobs`: command start_jobs missing required "
            "key input");
  // The id x matches no item, but the missing field is found while the argument is parsed, before
  // any lookup.
  json in = batch({"x"});
  in.erase("task");
  EXPECT_EQ(start(in), "invalid args `input` for command `start_jobs`: missing field `task`");
}

TEST_F(StartJobsTest, BatchSizeLimits) {
  EXPECT_EQ(start(batch({})), "invalid batch size");
  // Valid sizes run from 1 to 10,000. The ids are repeated and unknown, so a batch that passes the
  // size check shows it by failing at the lookup.
  EXPECT_EQ(start(batch(std::vector<std::string>(10'001, "x"))), "invalid batch size");
  // Ten thousand pass the size check and fail at the first lookup.
  EXPECT_EQ(start(batch(std::vector<std::string>(10'000, "x"))),
            "a selected media item no longer exists");
  const std::string one = add_media("one.jpg");
  json single = batch({one});
  single["batch_mode"] = false;
  EXPECT_EQ(start(single), nullptr) << last_.json;
}

TEST_F(StartJobsTest, VideoCodecGate) {
  const std::string gate =
      "H.264 and HEVC export use the codecs of this system or an FFmpeg installed on this "
      "computer. Install FFmpeg and select it under Advanced settings \u2192 Video, or choose "
      "AV1, VP9 or FFV1.";
  struct Case {
    const char* task;
    const char* codec;
    const char* ffmpeg;
    json media;
    bool refused;
  };
  // The gate concerns h264 and hevc in the video task; av1, or an upscale with h264 set, passes.
  // One source is enough: system_codecs as an object, a detected FFmpeg, or a path in the batch.
  // An empty detected list, an array for system_codecs and a path of blanks do not count.
  const std::vector<Case> cases = {
      {"video", "h264", "", nullptr, true},
      {"video", "hevc", " \t", json::object(), true},
      {"video", "h264", "", {{"system_codecs", json::array()}}, true},
      {"video", "h264", "", {{"external_ffmpeg", {{"detected", json::array()}}}}, true},
      {"video", "h264", "", {{"system_codecs", json::object()}}, false},
      {"video", "hevc", "", {{"external_ffmpeg", {{"detected", {"/usr/bin/ffmpeg"}}}}}, false},
      {"video", "h264", "/opt/ffmpeg", nullptr, false},
      {"video", "av1", "", nullptr, false},
      {"upscale", "h264", "", nullptr, false},
  };
  for (const Case& c : cases) {
    // The capabilities stay in the shared state, so each case must set its own, including null.
    set_media_capabilities(c.media);
    json in = batch({});  // a batch past the gate stops at its size
    in["task"] = c.task;
    in["video_codec"] = c.codec;
    in["external_ffmpeg_path"] = c.ffmpeg;
    EXPECT_EQ(start(in), c.refused ? gate : "invalid batch size") << c.codec << " " << c.media;
  }
}

TEST_F(StartJobsTest, OutputFolder) {
  // Blank: the default output folder; missing: created; both answered canonical.
  auto blank = resolve_output_directory(state_->paths, " \t ");
  ASSERT_TRUE(blank) << format_app_error(blank.error());
  EXPECT_EQ(*blank, fs::canonical(state_->paths.default_output_dir));
  // The path contains a .. step, and the answer has it resolved to new/deep. The comparison below
  // relies on root_ being canonical too.
  auto created = resolve_output_directory(state_->paths, (root_ / "new/deeper/../deep").string());
  ASSERT_TRUE(created) << format_app_error(created.error());
  EXPECT_EQ(*created, root_ / "new/deep");
  EXPECT_TRUE(fs::is_directory(root_ / "new/deep"));

  testing::write_file(root_ / "file.png");
  EXPECT_EQ(resolve_output_directory(state_->paths, (root_ / "file.png").string()).error(),
            validation_error("output path is not a directory"));
  // Here a parent is a plain file, so creating the folder fails in the file system and gives an Io
  // error, unlike the validation error for a path that is itself a file.
  auto blocked = resolve_output_directory(state_->paths, (root_ / "file.png/below").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
}

// Every refusal of the model checks, each from a batch otherwise valid.
TEST_F(StartJobsTest, ModelChecks) {
  testing::write_file(root_ / "ckpt/Model.SafeTensors");
  testing::write_file(root_ / "ckpt/model.bin");
  testing::write_file(root_ / "ckpt/model.pt");
  testing::write_file(root_ / "ckpt/model");
  struct Case {
    const char* name;
    // nlohmann turns a braced list of key and value pairs into an object, which the loop merges
    // into the batch key by key.
    json change;
    std::string expected;  // empty: accepted
  };
  const std::string ckpt = (root_ / "ckpt").string();
  // Some rows set a second field so that the rule under test is the one reached. Restore1 and
  // up2face get output scales of 1 and 2, since the default of 4 could be refused by the
  // native-scale rule instead. For custom files, anything but safetensors needs the confirmation,
  // and a confirmed .bin is still refused for its format.
  const std::vector<Case> cases = {
      {"temporal unknown",
       {{"task", "video"}, {"video_model_id", "nosuch"}},
       "unknown temporal video model"},
      {"temporal not installed",
       {{"task", "video"}, {"video_model_id", "temporalgone"}},
       "download and verify the video model first"},
      {"temporal ignores image rules",
       {{"task", "video"}, {"video_model_id", "temporal2"}, {"model_id", "nosuch"}},
       ""},
      {"custom missing",
       {{"model_id", "__custom__"}, {"custom_model_path", ckpt + "/gone.pt"}},
       "custom checkpoint is unavailable"},
      {"custom folder",
       {{"model_id", "__custom__"}, {"custom_model_path", ckpt}},
       "custom checkpoint is not a file"},
      {"safetensors any case",
       {{"model_id", "__custom__"}, {"custom_model_path", ckpt + "/Model.SafeTensors"}},
       ""},
      {"pickle without confirmation",
       {{"model_id", "__custom__"}, {"custom_model_path", ckpt + "/model.pt"}},
       "pickle-based checkpoints require the explicit unsafe checkpoint confirmation"},
      {"no extension without confirmation",
       {{"model_id", "__custom__"}, {"custom_model_path", ckpt + "/model"}},
       "pickle-based checkpoints require the explicit unsafe checkpoint confirmation"},
      {"pickle confirmed",
       {{"model_id", "__custom__"},
        {"custom_model_path", ckpt + "/model.pt"},
        {"allow_unsafe_pickle_model", true}},
       ""},
      {"unknown format confirmed",
       {{"model_id", "__custom__"},
        {"custom_model_path", ckpt + "/model.bin"},
        {"allow_unsafe_pickle_model", true}},
       "unsupported custom checkpoint format"},
      {"custom with face",
       {{"model_id", "__custom__"},
        {"custom_model_path", ckpt + "/Model.SafeTensors"},
        {"enable_face_model", true}},
       "the selected checkpoint has no compatible face companion"},
      {"unknown image model", {{"model_id", "nosuch"}}, "unknown image model"},
      {"face as primary",
       {{"model_id", "face4"}},
       "face checkpoints cannot be used as the primary model"},
      {"1x for upscale",
       {{"model_id", "restore1"}, {"output_scale", 1}},
       "choose an upscaling model for this task"},
      {"1x for video",
       {{"task", "video"}, {"model_id", "restore1"}, {"output_scale", 1}},
       "choose an upscaling model for this task"},
      {"4x for denoise",
       {{"task", "denoise"}},
       "choose a restoration or denoising model for this task"},
      {"scale above native",
       {{"model_id", "up2"}},
       "the selected model supports output scales up to 2\u00d7"},
      {"denoise ignores the scale", {{"task", "denoise"}, {"model_id", "restore1"}}, ""},
      {"not installed", {{"model_id", "up4gone"}}, "download and verify the selected model first"},
      {"no companion",
       {{"model_id", "up4missingface"}, {"enable_face_model", true}},
       "the selected checkpoint has no compatible face companion"},
      {"companion not installed",
       {{"model_id", "up4lostface"}, {"enable_face_model", true}},
       "import the verified face checkpoint before enabling face-aware processing"},
      {"companion of another scale",
       {{"model_id", "up2face"}, {"output_scale", 2}, {"enable_face_model", true}},
       "the face companion native scale does not match the selected upscaler"},
      {"face accepted", {{"model_id", "up4"}, {"enable_face_model", true}}, ""},
      {"pre-stage outside upscale",
       {{"task", "denoise"}, {"model_id", "restore1"}, {"preprocess_model_id", "fbcnn_color"}},
       "pre-processing can only be chained before an image upscale"},
      {"pre-stage unknown", {{"preprocess_model_id", "nosuch"}}, "unknown pre-processing model"},
      {"pre-stage upscaler",
       {{"preprocess_model_id", "up2"}},
       "the pre-processing stage must use a 1\u00d7 restoration model"},
      {"pre-stage face model",
       {{"preprocess_model_id", "faceclean1"}},
       "the pre-processing stage must use a 1\u00d7 restoration model"},
      {"pre-stage not installed",
       {{"preprocess_model_id", "restore1gone"}},
       "download and verify the selected pre-processing model first"},
      {"pre-stage after a custom checkpoint",
       {{"model_id", "__custom__"},
        {"custom_model_path", ckpt + "/Model.SafeTensors"},
        {"preprocess_model_id", "restore1gone"}},
       "download and verify the selected pre-processing model first"},
  };
  for (const Case& c : cases) {
    // No item with the id m exists. The accepted rows still pass, because validate_job_models
    // judges the settings and models without looking up media.
    json object = batch({"m"});
    for (const auto& [key, value] : c.change.items()) object[key] = value;
    const auto input = brivane::json::from_value<StartBatchInput>(object).value();
    auto selection = validate_job_models(*state_, input);
    EXPECT_EQ(selection ? std::string() : selection.error().text(), c.expected) << c.name;
  }
}

TEST_F(StartJobsTest, SelectionsCarryTheCatalogPaths) {
  json object = batch({"m"});
  object["enable_face_model"] = true;
  object["preprocess_model_id"] = "fbcnn_color";
  auto image =
      validate_job_models(*state_, brivane::json::from_value<StartBatchInput>(object).value());
  ASSERT_TRUE(image) << image.error().text();
  // Comparing the whole struct also covers the companion's id, the pre-stage's kind and the native
  // scale of 4.
  EXPECT_EQ(
      std::get<ImageModelSelection>(*image),
      (ImageModelSelection{"up4", "/lib/up4.pth", "face4",
                           PreprocessSelection{"fbcnn_color", "/lib/fbcnn_color.pth", "deblock"},
                           "/lib/face4.pth", 4}));
  // The stage kind depends on the chosen model: fbcnn_color gives deblock, restore1 gives restore.
  object["preprocess_model_id"] = "restore1";
  image = validate_job_models(*state_, brivane::json::from_value<StartBatchInput>(object).value());
  EXPECT_EQ(std::get<ImageModelSelection>(*image).preprocess->kind, "restore");

  testing::write_file(root_ / "ckpt/net.pth");
  // The selection must hold the link's target and not the link, so changing the link later does
  // not change which file a stored job names.
  fs::create_symlink(root_ / "ckpt/net.pth", root_ / "link.pth");
  object = batch({"m"});
  object["model_id"] = "__custom__";
  object["custom_model_path"] = (root_ / "link.pth").string();
  object["allow_unsafe_pickle_model"] = true;
  // A custom checkpoint has no catalog entry to give a native scale, so the selection takes the
  // batch's 3.
  object["output_scale"] = 3;
  auto custom =
      validate_job_models(*state_, brivane::json::from_value<StartBatchInput>(object).value());
  ASSERT_TRUE(custom) << custom.error().text();
  EXPECT_EQ(std::get<ImageModelSelection>(*custom),
            (ImageModelSelection{"__custom__", (root_ / "ckpt/net.pth").string(), "", std::nullopt,
                                 std::nullopt, 3}));
}

TEST_F(StartJobsTest, SettingsRulesJudgeTheBatch) {
  const std::string one = add_media("one.jpg");
  struct Case {
    json change;
    const char* expected;
  };
  // One row each for an unknown value, a number out of range and two settings that are fine alone
  // but clash together.
  for (const Case& c : std::vector<Case>{
           {{{"task", "restyle"}}, "unknown task"},
           {{{"output_scale", 9}}, "one or more numeric settings are out of range: output_scale"},
           {{{"video_codec", "ffv1"}, {"video_container", "mp4"}},
            "Lossless FFV1 video requires the MKV container."}}) {
    json in = batch({one});
    for (const auto& [key, value] : c.change.items()) in[key] = value;
    EXPECT_EQ(start(in), c.expected);
  }
}

TEST_F(StartJobsTest, BatchIsStoredWholeOrNotAtAll) {
  std::vector<std::string> ids;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
    ids.push_back(add_media(name));
  {
    // The third insert fails.
    auto db = lock_state(state_->database);
    // The trigger counts the rows before an insert: 0 and 1 let the first two in, and 2 aborts the
    // third. The table is empty afterwards only if the two good inserts are rolled back with it.
    ASSERT_TRUE((*db)->db().execute(
        "CREATE TRIGGER third_fails BEFORE INSERT ON jobs WHEN (SELECT COUNT(*) FROM jobs) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  }
  // With a ready engine a stored job could be sent at once, so the empty link below shows that
  // nothing was handed over before the whole batch was stored.
  set_worker("ready");
  EXPECT_EQ(start(batch(ids)), "database error: the disk is full");
  EXPECT_TRUE(stored_jobs().empty());
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(StartJobsTest, RunnerStartsTheFirstJobOfTheBatch) {
  set_worker("ready");
  const std::string a = add_media("a.jpg");
  const std::string b = add_media("b.jpg");
  EXPECT_EQ(start(batch({a, b})), nullptr) << last_.json;
  // The engine gets one job at a time: the first in batch order moves to starting, and the second
  // waits as queued.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "queued"}));
  ASSERT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(link_->sent()[0]["data"]["job_id"], stored_jobs()[0].id);
}

TEST_F(StartJobsTest, FailedSendIsTheCommandsAnswer) {
  set_worker("ready");
  // The send comes after the batch is stored, so its failure rolls nothing back. The first job is
  // marked failed, the second stays queued, and the command answers with the send error. No
  // state-changed event is emitted in this case, although the rows are new.
  link_->refuse_sends(AppError::worker("the inference engine connection closed"));
  const std::string a = add_media("a.jpg");
  const std::string b = add_media("b.jpg");
  EXPECT_EQ(start(batch({a, b})), "the inference engine connection closed");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"failed", "queued"}));
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace brivane
