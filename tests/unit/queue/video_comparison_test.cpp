/*
 * Exercises the path from a request to compare a video with its enhanced output to the files a
 * preview may read. The first tests call the helpers directly on a bare PlaybackCache: the
 * extension check, the per-file grants, and the request registration that yields a cancel flag.
 * The fixture tests then send prepare_video_comparison through a CommandTable against a real
 * AppState, with a fake engine as converter and a RecordingApp collecting progress events. Both
 * layers share one rule: a newer request cancels the one before it, and a closed cache refuses new
 * ones.
 */
#include "queue/video_comparison.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Prepares the stand-in engine as the converter, misbehaving as told.
class ConverterLink : public EngineLink {
 public:
  Status send(const json&) override { return {}; }
  // The mode travels in the child's environment, so it is fixed when the options are built. A
  // later set_mode affects only commands built afterwards, not a converter that is already
  // running.
  Result<platform::SpawnOptions> engine_command() override {
    platform::SpawnOptions options;
    options.program = BRIVANE_BINARY_DIR "/bin/fake-engine";
    // The cancellation test calls set_mode on the test thread while another thread is inside
    // prepare, so both sides take the mutex around mode_.
    std::lock_guard<std::mutex> held(mutex_);
    options.env.emplace_back("BRIVANE_FAKE_CONVERTER_MODE", mode_);
    return options;
  }
  void set_mode(std::string mode) {
    std::lock_guard<std::mutex> held(mutex_);
    mode_ = std::move(mode);
  }

 private:
  std::mutex mutex_;
  std::string mode_;
};

TEST(NeedsPlaybackCopy, OnlyMp4MovAndM4vPlayAsTheyAre) {
  struct Case {
    const char* path;
    bool copy;
  };
  // Only the last extension of the file name counts, in either letter case. "/v/.mp4" is a name
  // with a leading dot and no extension, and "/v.mp4/clip" has the suffix on its folder, so both
  // need a copy. The 0xff byte is not valid UTF-8 and must still give an answer.
  const Case cases[] = {
      {"/v/a.mp4", false},     {"/v/a.MP4", false}, {"/v/a.Mov", false},   {"/v/a.m4v", false},
      {"/v/a.tar.mp4", false}, {"/v/a.mkv", true},  {"/v/a.webm", true},   {"/v/a.avi", true},
      {"/v/noext", true},      {"/v/.mp4", true},   {"/v/a.", true},       {"/v/..", true},
      {"/v/a.mp4.bak", true},  {"/v/a.\xff", true}, {"/v.mp4/clip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(needs_playback_copy(c.path), c.copy);
  }
}

TEST(GrantedPreviewFile, ServesOnlyGrantedFilesByTheirCanonicalPath) {
  testing::TempDir dir;
  // The temporary folder may itself be reached through a symlink. Resolving it first lets the
  // expected paths below compare equal to the canonical ones that are served.
  const fs::path real = fs::canonical(dir.path());
  testing::write_bytes(real / "media" / "clip.mp4", "clip");
  testing::write_bytes(real / "media" / "other.mp4", "other");
  fs::create_directory_symlink(real / "media", real / "linked");
  fs::create_symlink(real / "media" / "clip.mp4", real / "alias.mp4");
  PlaybackCache cache;
  // Granted once as the canonical path, once through the linked folder.
  ASSERT_TRUE(allow_preview_files(cache, real / "media" / "clip.mp4", std::nullopt));
  testing::write_bytes(real / "media" / "late.webm", "late");
  ASSERT_TRUE(allow_preview_files(cache, real / "linked" / "late.webm", std::nullopt));

  struct Case {
    fs::path requested;
    std::optional<fs::path> served;
  };
  // Different spellings of one granted file all resolve to its canonical path: dot-dot, linked
  // folder, file alias. A grant covers a single file, so other.mp4 in the same folder stays
  // refused, as do the folder itself, missing files, and relative or empty paths.
  const Case cases[] = {
      {real / "media" / "clip.mp4", real / "media" / "clip.mp4"},
      {real / "media" / ".." / "media" / "clip.mp4", real / "media" / "clip.mp4"},
      {real / "linked" / "clip.mp4", real / "media" / "clip.mp4"},
      {real / "alias.mp4", real / "media" / "clip.mp4"},
      {real / "media" / "late.webm", real / "media" / "late.webm"},
      {real / "media" / "other.mp4", std::nullopt},
      {real / "media" / "missing.mp4", std::nullopt},
      {real / "media", std::nullopt},
      {"media/clip.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.native());
    EXPECT_EQ(granted_preview_file(cache, c.requested), c.served);
  }
}

TEST(ComparisonRequests, IdentifierLengthCountsBytes) {
  std::string euro;
  // Each euro sign takes three bytes in UTF-8, so 43 of them make 129 bytes, one over the limit,
  // though only 43 characters. The 126-byte prefix used below ends on a character boundary after
  // 42 signs.
  for (int i = 0; i < 43; ++i) euro += "\xe2\x82\xac";
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {{std::string(128, 'a'), true},
                        {std::string(129, 'a'), false},
                        {euro.substr(0, 126), true},
                        {euro, false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    PlaybackCache cache;
    auto flag = begin_video_comparison(cache, c.id);
    EXPECT_EQ(flag.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(format_app_error(flag.error()), "invalid playback request");
    }
  }
}

TEST(ComparisonRequests, NewestRequestWinsAndCancelMatchesExactly) {
  PlaybackCache cache;
  auto first = begin_video_comparison(cache, "a");
  ASSERT_TRUE(first);
  // The same identifier again still cancels the first request.
  auto second = begin_video_comparison(cache, "a");
  ASSERT_TRUE(second);
  // The flag handed out by begin_video_comparison reads true once its request is cancelled. The
  // caller keeps the flag, so it can still see this after a newer request has taken the slot.
  EXPECT_TRUE((*first)->load());
  EXPECT_FALSE((*second)->load());

  // Cancelling an identifier that is not current succeeds and changes nothing. That holds for a
  // different letter case and even for 300 characters, a length that begin_video_comparison would
  // reject.
  ASSERT_TRUE(cancel_video_comparison(cache, "A"));
  ASSERT_TRUE(cancel_video_comparison(cache, std::string(300, 'x')));
  EXPECT_FALSE((*second)->load());
  ASSERT_TRUE(cancel_video_comparison(cache, "a"));
  EXPECT_TRUE((*second)->load());
  // Cancelled entries stay registered until replaced.
  EXPECT_EQ((**lock_comparison_tasks(cache))->request_id, "a");

  close_playback_cache(cache);
  // "b" is a well-formed identifier, so the refusal comes from the closed cache, which reports the
  // same message as a bad identifier.
  auto closed = begin_video_comparison(cache, "b");
  ASSERT_FALSE(closed);
  EXPECT_EQ(format_app_error(closed.error()), "invalid playback request");
}

// Builds an application state inside a temporary home and drives it through the command table.
// Members are destroyed in reverse order, so home_ is declared first to outlive the state that was
// created in it.
class VideoComparisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    state_->engine_link = link_;
    register_video_commands(table_);
    fs::create_directories(home_.root() / "media");
    media_ = fs::canonical(home_.root() / "media");
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and state_ is null then. Tests
    // that have already closed the cache themselves reach this second close as well.
    if (state_) close_playback_cache(state_->playback_cache);
  }

  // A media entry for `name`, with a completed output when `output` is given.
  std::string add_video(const std::string& name, const std::string& output = "",
                        const std::string& kind = "video") {
    // Both the media and job identifiers derive from the name, so a name can be added only once
    // per test.
    const std::string id = "m-" + name;
    std::ofstream(media_ / name) << "video " << name;
    // The database stays locked until this function returns, so the inserts finish before a
    // command can look at the rows.
    auto db = lock_state(state_->database);
    EXPECT_TRUE(insert_media(**db, id, (media_ / name).native(), name, kind).value());
    if (!output.empty()) {
      std::ofstream(media_ / output) << "enhanced " << output;
      EXPECT_TRUE(insert_queued_job(**db, "j-" + name, id, "{}"));
      EXPECT_TRUE(update_job_outcome(**db, "j-" + name, JobStatus::Completed,
                                     (media_ / output).native(), ""));
    }
    return id;
  }

  json call(const std::string& name, json args = json::object()) {
    CommandContext context{state_.get(), app_};
    // Success comes back as a JSON object and failure as a plain JSON string, which is why tests
    // check is_object() or compare the result directly with an error message.
    return json::parse(table_.dispatch(context, name, args).json);
  }
  json prepare(const std::string& media_id, const std::string& request_id, bool force = false) {
    return call("prepare_video_comparison",
                {{"mediaId", media_id}, {"requestId", request_id}, {"forceCompatible", force}});
  }
  // Records accumulate over the whole test and are not cleared between calls, so callers compare
  // running totals.
  std::vector<json> progress_events() {
    std::vector<json> found;
    for (const auto& r : app_.records())
      if (r.contains("event") && r["event"] == "video-comparison-progress")
        found.push_back(r["payload"]);
    return found;
  }
  bool allowed(const std::string& path) {
    return is_preview_file_allowed(state_->playback_cache, path);
  }

  testing::TempHome home_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ConverterLink> link_ = std::make_shared<ConverterLink>();
  CommandTable table_;
  testing::RecordingApp app_;
  fs::path media_;
};

TEST_F(VideoComparisonTest, PlayableContainersAreServedAsTheyAre) {
  const std::string id = add_video("clip.MP4", "clip-out.mov");
  const json info = prepare(id, "r1");
  ASSERT_TRUE(info.is_object()) << info;
  // Neither file needs converting despite the upper-case suffix, so the original paths are
  // returned, the note is empty, and no progress is reported.
  EXPECT_EQ(info.dump(), json({{"playback_note", ""},
                               {"original_path", (media_ / "clip.MP4").native()},
                               {"enhanced_path", (media_ / "clip-out.mov").native()},
                               {"original_url", nullptr},
                               {"enhanced_url", nullptr}})
                             .dump());
  EXPECT_TRUE(allowed((media_ / "clip.MP4").native()));
  EXPECT_TRUE(allowed((media_ / "clip-out.mov").native()));
  EXPECT_FALSE(allowed((media_ / "other.mp4").native()));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(VideoComparisonTest, CopiesAreMadeWhereNeededAndReused) {
  const std::string id = add_video("clip.mkv", "clip-out.mp4");
  const json info = prepare(id, "r1");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info["playback_note"], std::string(kPlaybackNote));
  const std::string copy = info["original_path"];
  EXPECT_TRUE(copy.ends_with(".webm"));
  EXPECT_TRUE(copy.starts_with((state_->paths.work_dir / "playback-").native()));
  EXPECT_EQ(info["enhanced_path"], (media_ / "clip-out.mp4").native());
  EXPECT_TRUE(allowed(copy));
  // Only the file that will actually be played is granted. The .mkv source was converted, so its
  // own path stays closed to the preview.
  EXPECT_FALSE(allowed((media_ / "clip.mkv").native()));
  const auto events = progress_events();
  // One conversion by the fake engine produces four events. The forced call below converts only
  // the output, giving 4 + 4 = 8, and the third call reuses both copies, leaving the total at 8.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], json({{"stage", "converting"},
                             {"frame", 1},
                             {"total", 3},
                             {"request_id", "r1"},
                             {"media_id", id}}));

  // Forced: the output gets a copy too; the source's copy is reused without a conversion.
  const json forced = prepare(id, "r2", true);
  ASSERT_TRUE(forced.is_object()) << forced;
  EXPECT_EQ(forced["original_path"], copy);
  EXPECT_NE(forced["enhanced_path"], (media_ / "clip-out.mp4").native());
  EXPECT_EQ(progress_events().size(), 8u);
  const json again = prepare(id, "r3", true);
  EXPECT_EQ(again, forced);
  EXPECT_EQ(progress_events().size(), 8u);
}

TEST_F(VideoComparisonTest, RefusalsAndFailures) {
  const std::string image = add_video("still.png", "", "image");
  const std::string plain = add_video("plain.avi");
  const std::string gone = add_video("gone.mp4");
  // The row stays in the database while the file disappears, so the lookup succeeds and the error
  // comes from the file system.
  fs::remove(media_ / "gone.mp4");
  EXPECT_EQ(prepare("nope", "r"), "the selected video is no longer queued");
  EXPECT_EQ(prepare(image, "r"), "video playback is available only for videos");
  EXPECT_EQ(prepare(gone, "r"), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(prepare(plain, std::string(129, 'r')), "invalid playback request");

  link_->set_mode("fail");
  // The failed conversion must leave nothing behind that blocks a retry: the same video is
  // prepared successfully once the mode is reset.
  EXPECT_EQ(prepare(plain, "r"),
            "Could not create a compatible playback copy: conversion failed: unsupported stream");
  link_->set_mode("");
  // Without an output the pair has only the source.
  const json info = prepare(plain, "r");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info["enhanced_path"], "");

  close_playback_cache(state_->playback_cache);
  // Closing the cache deletes the playback copies it made.
  EXPECT_FALSE(fs::exists(fs::path(std::string(info["original_path"]))));
  EXPECT_EQ(prepare(plain, "r"), "invalid playback request");
}

TEST_F(VideoComparisonTest, ASecondRequestCancelsTheFirst) {
  const std::string first = add_video("first.mkv");
  const std::string second = add_video("second.mkv");
  link_->set_mode("hang");
  // This call blocks inside the hanging conversion, so it needs its own thread. The first progress
  // event shows that its converter has started, and only then may the mode change without
  // affecting it.
  auto pending = std::async(std::launch::async, [&] { return prepare(first, "r1"); });
  while (progress_events().empty()) std::this_thread::sleep_for(5ms);
  link_->set_mode("");
  const json next = prepare(second, "r2");
  // The first call can return only because the second request cancelled it. Without that
  // cancellation, get() would keep waiting on the hung converter.
  EXPECT_EQ(pending.get(), "Playback conversion cancelled.");
  ASSERT_TRUE(next.is_object()) << next;
  EXPECT_EQ(progress_events().back()["request_id"], "r2");
}

}  // namespace
}  // namespace brivane
