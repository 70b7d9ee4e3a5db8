#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_test_support.h"
#include "queue/job_outputs.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class JobOutputsTest : public testing::JobsFixture {
 protected:
  // The base fixture is set up first, as add_media() works on its state. The id kept here is the
  // media item that most tests attach their jobs to.
  void SetUp() override {
    JobsFixture::SetUp();
    image_ = add_media("a.jpg");
  }
  // A completed job of `media` whose output is `output` (which need not exist).
  void complete(const std::string& media, const fs::path& output) {
    // The row is inserted as queued and then given its outcome, so each call adds one more job,
    // even for the same media item.
    const std::string id = new_uuid_v4();
    auto db = lock_state(state_->database);
    ASSERT_TRUE(insert_queued_job(**db, id, media, "{}"));
    ASSERT_TRUE(update_job_outcome(**db, id, JobStatus::Completed, output.string(), ""));
  }
  void set_last_output(const fs::path& path) {
    (*lock_state(state_->runtime))->last_output_path = path.string();
  }
  // What the launcher was given, in order.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& r : app_->records())
      if (r.contains("open")) out.push_back(r["open"]);
    return out;
  }
  // This replaces the app, so whatever the earlier one recorded is no longer seen by opened().
  void use_failing_launcher() { app_ = std::make_shared<testing::FailingLauncherApp>(); }

  std::string image_;
};

TEST_F(JobOutputsTest, OnlyWhatTheQueueProducedMayBeOpened) {
  // Three completed jobs point to a file, to nothing and to a folder. The last output is known to
  // the runtime state alone, and "other.png" is known to neither, so a link to it must not be a
  // way in.
  complete(image_, testing::write_file(out_ / "done.png"));
  complete(image_, out_ / "gone.png");
  fs::create_directories(out_ / "folder.png");
  complete(image_, out_ / "folder.png");
  set_last_output(testing::write_file(out_ / "last.png"));  // its job row was removed
  testing::write_file(out_ / "other.png");
  fs::create_symlink(out_ / "other.png", out_ / "link-to-other.png");

  struct Case {
    std::string path;
    json answer;
    std::string opened;  // empty: nothing opened
  };
  const std::string out = out_.string();
  const std::vector<Case> cases = {
      {out + "/done.png", nullptr, out + "/done.png"},
      // Completed outputs match by their exact stored text only.
      {out + "/./done.png", "output path was not authorized", ""},
      // The last output is compared after canonicalisation.
      {out + "/last.png", nullptr, out + "/last.png"},
      {out + "/../out/last.png", nullptr, out + "/last.png"},
      {out + "/folder.png", "output path was not authorized", ""},
      {out + "/other.png", "output path was not authorized", ""},
      {out + "/link-to-other.png", "output path was not authorized", ""},
  };
  for (const Case& c : cases) {
    // The records add up over the cases, so a refusal is seen by a count that does not move, not
    // by an empty list.
    const std::size_t before = opened().size();
    EXPECT_EQ(call("open_result", {{"path", c.path}}), c.answer) << c.path;
    if (c.opened.empty()) {
      EXPECT_EQ(opened().size(), before) << c.path;
    } else {
      EXPECT_EQ(opened().back(), c.opened) << c.path;
    }
  }
  // A completed job whose file was deleted: the canonicalisation's own error.
  const json gone = call("open_result", {{"path", out + "/gone.png"}});
  // This path passes the check on completed outputs and fails only when the file is looked up,
  // hence the system's error and not the "not authorized" text.
  EXPECT_EQ(gone.get<std::string>().rfind("I/O error: No such file or directory", 0), 0u) << gone;
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(JobOutputsTest, NothingCompletedAndNoLastOutput) {
  // The file exists, so the refusal can only come from there being no output to compare with,
  // which has its own message.
  testing::write_file(out_ / "x.png");
  for (const char* command : {"open_result", "reveal_result"})
    EXPECT_EQ(call(command, {{"path", (out_ / "x.png").string()}}), "there is no completed output");
  EXPECT_TRUE(opened().empty());
}

TEST_F(JobOutputsTest, RevealOpensTheFolderThatHoldsTheOutput) {
  complete(image_, testing::write_file(out_ / "deep/done.png"));
  EXPECT_EQ(call("reveal_result", {{"path", (out_ / "deep/done.png").string()}}), nullptr);
  // The launcher gets the folder, not the file.
  EXPECT_EQ(opened(), std::vector<std::string>{(out_ / "deep").string()});
}

TEST(OutputFolder, OnlyAPathWithAParentHasOne) {
  // A file directly under the root still has "/" as its parent, while a bare name has an empty one
  // and is refused.
  EXPECT_EQ(output_folder("/out/a.png").value(), fs::path("/out"));
  EXPECT_EQ(output_folder("/a.png").value(), fs::path("/"));
  EXPECT_EQ(output_folder("a.png").error(), validation_error("output directory is unavailable"));
}

TEST_F(JobOutputsTest, OutputFolderOfTheSettings) {
  // The lock is held only for this one statement, so it is free again when the command reads the
  // settings.
  auto settings = [&](const std::string& folder) {
    (*lock_state(state_->settings))->output_directory = folder;
  };
  // The folder does not exist yet: the command creates it, with its missing parent, and then opens
  // it.
  settings((root_ / "chosen/new").string());
  EXPECT_EQ(call("open_output_directory"), nullptr);
  EXPECT_TRUE(fs::is_directory(root_ / "chosen/new"));
  // A setting of blanks counts as unset, so the default output folder is opened.
  settings("  ");
  EXPECT_EQ(call("open_output_directory"), nullptr);
  EXPECT_EQ(opened(),
            (std::vector<std::string>{(root_ / "chosen/new").string(),
                                      fs::canonical(state_->paths.default_output_dir).string()}));
  // An existing file at the path is refused and left as it is, not opened as if it were a folder.
  settings(testing::write_file(root_ / "file.png").string());
  EXPECT_EQ(call("open_output_directory"), "output path is not a directory");
}

TEST_F(JobOutputsTest, LauncherFailuresNameWhatCouldNotBeOpened) {
  complete(image_, testing::write_file(out_ / "done.png"));
  use_failing_launcher();
  // The launcher's own reason is kept, and each command puts its own words in front of it.
  const std::string reason = "No application is registered for this file";
  EXPECT_EQ(call("open_result", {{"path", (out_ / "done.png").string()}}),
            "could not open the output: " + reason);
  EXPECT_EQ(call("reveal_result", {{"path", (out_ / "done.png").string()}}),
            "could not reveal the output: " + reason);
  EXPECT_EQ(call("open_output_directory"), "could not open the output folder: " + reason);
}

TEST_F(JobOutputsTest, ProbeOfAMediaItemMarksItPendingFirst) {
  // The item starts as failed, so the "pending" read back below must come from the command itself.
  const std::string broken = add_media("broken.png", "failed");
  const std::string path = (root_ / "media/broken.png").string();
  EXPECT_EQ(call("probe_path", {{"path", path}}), nullptr);
  {
    // The lock ends with this block, before the later commands need the database.
    auto db = lock_state(state_->database);
    EXPECT_EQ(media_by_id(**db, broken).value()->probe_status, "pending");
  }
  ASSERT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(link_->sent()[0]["type"], "media_probe_request");
  EXPECT_EQ(link_->sent()[0]["data"]["media_path"], path);
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});

  // With no engine the call fails with the send error, but a ready item is not spoilt: it
  // stays pending until an engine is ready to probe it.
  const std::string ready = add_media("ready.png", "ready");
  state_->engine_link = std::make_shared<NoEngineLink>();
  // A new app starts with no events, so the single one expected at the end belongs to the second
  // probe.
  app_ = std::make_shared<testing::RecordingApp>();
  // The path is written with a detour through "..", and still finds the item stored as
  // "media/ready.png".
  EXPECT_EQ(call("probe_path", {{"path", root_.string() + "/media/../media/ready.png"}}),
            "the inference engine is not ready");
  auto db = lock_state(state_->database);
  const auto item = media_by_id(**db, ready).value();
  EXPECT_EQ(item->probe_status, "pending");
  EXPECT_EQ(item->error, "");
  // The first item is listed as well, because the recording link never answers its probe.
  EXPECT_EQ(pending_probe_paths(**db).value(),
            (std::vector<std::string>{path, (root_ / "media/ready.png").string()}));
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});
}

TEST_F(JobOutputsTest, ProbeOfTheLastOutput) {
  // The kind of file decides the request: a video is probed like a media item, while an image is
  // asked for as a preview of at most 2048.
  const std::string video = testing::write_file(out_ / "clip_video_2x.mp4").string();
  set_last_output(video);
  EXPECT_EQ(call("probe_path", {{"path", video}}), nullptr);
  const std::string image = testing::write_file(out_ / "a_upscaled_4x.png").string();
  set_last_output(image);
  EXPECT_EQ(call("probe_path", {{"path", image}}), nullptr);
  ASSERT_EQ(link_->sent().size(), 2u);
  EXPECT_EQ(link_->sent()[0]["type"], "media_probe_request");
  EXPECT_EQ(link_->sent()[0]["data"]["media_path"], video);
  // The whole message is compared as text, which also shows that no "comparison" key is sent here,
  // unlike in the comparison tests below.
  EXPECT_EQ(brivane::json::dump(link_->sent()[1]),
            R"({"data":{"image_path":")" + image +
                R"(","max_dimension":2048},"type":"preview_request"})");
  // The last output has no media row to mark as pending, so no change is announced.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(stored_jobs().empty());
}

TEST_F(JobOutputsTest, ProbeOfAnyOtherPathIsRefused) {
  set_last_output(testing::write_file(out_ / "last.png"));
  // The file exists, so it is refused for being unknown; the missing one below fails with an I/O
  // error instead.
  EXPECT_EQ(call("probe_path", {{"path", testing::write_file(out_ / "other.png").string()}}),
            "preview path was not authorized by the media queue");
  const json missing = call("probe_path", {{"path", (out_ / "missing.png").string()}});
  EXPECT_EQ(missing.get<std::string>().rfind("I/O error: ", 0), 0u) << missing;
  EXPECT_TRUE(link_->sent().empty());
}

TEST_F(JobOutputsTest, ImageComparisonRefusals) {
  const std::string clip = add_media("clip.mp4");
  const std::string fresh = add_media("fresh.jpg");
  const std::string lost = add_media("lost.jpg");
  complete(lost, out_ / "lost_upscaled_4x.png");
  struct Case {
    std::string media;
    const char* expected;
  };
  // Each case passes the checks that stopped the ones before it: an unknown id, a video, an image
  // without a completed job, and one whose completed job names a file that was never written.
  for (const Case& c : std::vector<Case>{{"no-such-id", "the selected image is no longer queued"},
                                         {clip, "select an image for this comparison"},
                                         {fresh, "this image has no completed output"},
                                         {lost, "the completed image is no longer available"}})
    EXPECT_EQ(call("request_image_comparison", {{"mediaId", c.media}}), c.expected) << c.media;
  EXPECT_TRUE(link_->sent().empty());
}

TEST_F(JobOutputsTest, ImageComparisonIsSentOncePerOutput) {
  const std::string first = testing::write_file(out_ / "a_upscaled_4x.png").string();
  complete(image_, first);
  const auto compare = [&] { return call("request_image_comparison", {{"mediaId", image_}}); };

  EXPECT_EQ(compare(), nullptr);
  ASSERT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(brivane::json::dump(link_->sent()[0]),
            R"({"data":{"comparison":true,"image_path":")" + first +
                R"(","max_dimension":2048},"type":"preview_request"})");
  // This is a copy of the state at this moment, so it has to be read again after later calls.
  RuntimeStatus rt = runtime();
  EXPECT_EQ(rt.comparison_media_id, image_);
  EXPECT_EQ(rt.comparison_output_path, first);

  // Until the preview arrives every call asks again; once it is there, none does.
  EXPECT_EQ(compare(), nullptr);
  EXPECT_EQ(link_->sent().size(), 2u);
  {
    // Plays the part of the engine's answer. The old error is planted so that its clearing can be
    // seen further down.
    auto runtime = lock_state(state_->runtime);
    (*runtime)->comparison_preview_data_url = "data:image/jpeg;base64,AAAA";
    (*runtime)->comparison_error = "old";
  }
  EXPECT_EQ(compare(), nullptr);
  EXPECT_EQ(link_->sent().size(), 2u);

  // A newer output of the same image is loaded again.
  const std::string second = testing::write_file(out_ / "a_upscaled_4x_1.png").string();
  complete(image_, second);
  EXPECT_EQ(compare(), nullptr);
  // The preview that is there belongs to the first output, so it does not stop this request.
  ASSERT_EQ(link_->sent().size(), 3u);
  EXPECT_EQ(link_->sent()[2]["data"]["image_path"], second);
  rt = runtime();
  EXPECT_EQ(rt.comparison_output_path, second);
  // The old preview and error are cleared with the change of output; otherwise the first output's
  // picture would pass for the second's, and the next call would take it as already loaded.
  EXPECT_EQ(rt.comparison_preview_data_url, "");
  EXPECT_EQ(rt.comparison_error, "");

  // A failed send leaves the fields set, so the next call sends again.
  state_->engine_link = std::make_shared<NoEngineLink>();
  (*lock_state(state_->runtime))->comparison_media_id = "";
  EXPECT_EQ(compare(), "the inference engine is not ready");
  // The id was blanked just before, so finding it again shows that the fields are written even
  // when the send fails.
  EXPECT_EQ(runtime().comparison_media_id, image_);
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace brivane
