/*
 * Runs the media commands through the real command table against an application state in a
 * temporary home, and checks the answers, the stored list, the notices to the page and the probe
 * requests to the engine. Commands and checks share one AppState: the fixture gives it a recording
 * link, and tests read or change its guarded parts through lock_state. Expected paths are built
 * from the resolved root, so that they match the resolved paths in the list. The last test needs
 * no state and checks how a path's extension decides its kind.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "media_test_support.h"
#include "platform/path_text.h"
#include "queue/media_files.h"
#include "queue/media_list.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MediaCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    state_->engine_link = link_;
    register_media_commands(table_);
    fs::create_directories(home_.root() / "media");
    root_ = fs::canonical(home_.root() / "media");
  }

  // The command's answer: the result, or the error text as a string.
  json call(const std::string& name, json args = json::object()) {
    CommandContext context{state_.get(), app_};
    // last_ keeps the ok flag beside the JSON, since a refusal's text and a plain string result
    // look the same once parsed.
    last_ = table_.dispatch(context, name, args);
    return json::parse(last_.json);
  }
  json add(std::vector<std::string> paths, bool replace = false) {
    return call("add_media", {{"paths", std::move(paths)}, {"replace", replace}});
  }
  std::vector<MediaItem> media() {
    auto db = lock_state(state_->database);
    return list_media(**db).value();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& m : media()) out.push_back(m.name);
    return out;
  }
  std::string selected_name() {
    for (const auto& m : media())
      if (m.selected) return m.name;
    return "";
  }
  // Puts a queued row straight into the store, so the queue counts as active without an engine or
  // a job command. The lock ends on return, before the next command runs.
  void queue_job(const std::string& media_id) {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(insert_queued_job(**db, new_uuid_v4(), media_id, "{}"));
  }
  std::string p(const std::string& relative) { return (root_ / relative).string(); }

  testing::TempHome home_;
  testing::RecordingApp app_;
  std::shared_ptr<testing::RecordingLink> link_ = std::make_shared<testing::RecordingLink>();
  CommandTable table_;
  std::shared_ptr<AppState> state_;
  fs::path root_;
  CommandAnswer last_;
};

TEST_F(MediaCommandsTest, AddsFilesAndFolderContentsOnceEachInOrderWithOneProbeEach) {
  testing::touch(root_ / "clip.M2TS");
  // Only b.png, A.png and c.png should be taken from this folder. The others have an ending that
  // is not accepted, no stem or an empty extension, or lie in a subfolder, which is not entered
  // even though x.jpg looks like an image.
  for (const char* name :
       {"b.png", "A.png", "c.png", "notes.txt", "photo.HEIC", ".jpg", "photo.", "x.jpg/inner.png"})
    testing::touch(root_ / "pick" / name);
  // The target is also selected directly, so the link must not bring in a second entry.
  fs::create_symlink(root_ / "clip.M2TS", root_ / "pick" / "link.mp4");

  // The last two paths repeat files that the folder already brought, one of them spelled with a
  // detour. The folder's files come sorted at the folder's place in the selection, so the list is
  // clip.M2TS, then A, b and c.
  EXPECT_EQ(add({p("clip.M2TS"), p("pick"), p("pick/A.png"), p("pick/../pick/b.png")}), nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"clip.M2TS", "A.png", "b.png", "c.png"}));
  const auto items = media();
  EXPECT_EQ(items[0].kind, "video");
  EXPECT_EQ(items[1].kind, "image");
  EXPECT_EQ(items[1].path, p("pick/A.png"));
  EXPECT_EQ(items[1].probe_status, "pending");
  EXPECT_EQ(selected_name(), "clip.M2TS");
  // One notice covers the whole call, while the probes go out one per entry and in list order.
  EXPECT_EQ(app_.events(), std::vector<std::string>{"state-changed"});
  ASSERT_EQ(link_->requests().size(), 4u);
  EXPECT_EQ(link_->requests()[1],
            json::parse(R"({"type":"media_probe_request","data":{"media_path":")" +
                        p("pick/A.png") + R"(","max_dimension":2048,"external_ffmpeg":""}})"));

  // Already listed: nothing added, nothing probed, the rows and selection kept; still notified.
  call("select_media", {{"id", items[2].id}});
  EXPECT_EQ(add({p("pick"), p("pick/c.png")}), nullptr);
  EXPECT_EQ(media().size(), 4u);
  EXPECT_EQ(link_->requests().size(), 4u);
  EXPECT_EQ(selected_name(), "b.png");
  EXPECT_EQ(media()[3].id, items[3].id);
  // The first add, the selection and the add that changed nothing.
  EXPECT_EQ(app_.events().size(), 3u);
}

TEST_F(MediaCommandsTest, RefusedSelectionsStoreAndDeleteNothing) {
  testing::touch(root_ / "keep.png");
  testing::touch(root_ / "photo.HEIC");
  testing::touch(root_ / ".jpg");
  testing::touch(root_ / "photo.");
  testing::touch(root_ / "good.png");
  // A socket is neither a regular file nor a folder.
  const fs::path socket_path = root_ / "engine.sock.png";
  // bind() creates the socket's file, so the path must fit into sun_path; a longer one would be
  // cut. The .png ending gets it past the extension check, leaving the file type as the reason for
  // the refusal.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(add({p("keep.png")}), nullptr);
  const size_t events = app_.events().size();

  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // Where good.png comes first it must still not be added: a call is refused as a whole. The NUL
  // is built as a one-character string because a literal would end at it.
  const Case cases[] = {
      {{p("good.png"), p("photo.HEIC")}, "unsupported media file type"},
      {{p(".jpg")}, "unsupported media file type"},
      {{p("photo.")}, "unsupported media file type"},
      {{p("good.png"), p("missing.png")}, "media path is unavailable: " + p("missing.png")},
      {{"relative/../gone.png"}, "the path in `paths` is not absolute: relative/../gone.png"},
      {{""}, "the path in `paths` is empty"},
      {{p("keep.png"), p("a.png") + std::string(1, '\0') + ".png"},
       "the path in `paths` contains a NUL character"},
      {{socket_path.string()},
       "media selection is not a file or directory: " + socket_path.string()},
  };
  // With replace set, keep.png still being listed shows that a refused selection does not clear
  // the old list.
  for (bool replace : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error + (replace ? " (replace)" : ""));
      EXPECT_EQ(add(c.paths, replace), c.error);
      EXPECT_FALSE(last_.ok);
      EXPECT_EQ(names(), std::vector<std::string>{"keep.png"});
    }
  }
  EXPECT_EQ(app_.events().size(), events);
  EXPECT_EQ(link_->requests().size(), 1u);
  ::close(fd);
}

// A name that is not UTF-8 would be stored under a lossy path that no later step can open.
TEST_F(MediaCommandsTest, AFileWhoseNameIsNotUtf8IsRefusedOrSkipped) {
  // In UTF-8 the byte e9 opens a three-byte sequence, and the dot after it cannot continue one, so
  // the name is invalid.
  const std::string latin1 = "caf\xe9.png";
  testing::touch(root_ / "mixed" / latin1);
  testing::touch(root_ / "mixed" / "ok.png");
  // The page can only name it through a link whose own name is text.
  fs::create_symlink(root_ / "mixed" / latin1, root_ / "link.png");

  // The refusal names the link's target, not the link: the link is resolved before the name is
  // checked.
  EXPECT_EQ(add({p("link.png")}),
            "the file name is not UTF-8 text: " + platform::path_to_text(root_ / "mixed" / latin1));
  EXPECT_TRUE(media().empty());
  // Selected directly the file is an error, but inside a folder it is passed over, so it does not
  // block its neighbours.
  EXPECT_EQ(add({p("mixed")}), nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{"ok.png"});
  EXPECT_EQ(link_->requests().size(), 1u);
  EXPECT_EQ(call("scan_media_folder", {{"path", p("mixed")}}), json::array({p("mixed/ok.png")}));
}

TEST_F(MediaCommandsTest, OneCallTakesAtMostTenThousandFiles) {
  const fs::path full = testing::image_folder(root_ / "full", 10'000);
  const fs::path extra = testing::touch(root_ / "extra" / "one-more.png").parent_path();

  EXPECT_EQ(add({full.string(), extra.string()}), "too many media files were selected");
  EXPECT_TRUE(media().empty());
  // The number of paths is limited too: 10,001 mentions of one file are refused although they
  // would add a single entry.
  std::vector<std::string> many(10'001, p("extra/one-more.png"));
  EXPECT_EQ(add(many), "too many media files were selected");
  EXPECT_TRUE(link_->requests().empty());

  // Duplicates past the limit are not counted.
  EXPECT_EQ(add({full.string(), (full / "img00000.jpg").string(), full.string()}), nullptr);
  EXPECT_EQ(media().size(), 10'000u);
  EXPECT_EQ(link_->requests().size(), 10'000u);
  // The limit is per call, not on the list.
  EXPECT_EQ(add({extra.string()}), nullptr);
  EXPECT_EQ(media().size(), 10'001u);
  EXPECT_EQ(media().back().name, "one-more.png");
}

TEST_F(MediaCommandsTest, ActiveJobsBlockAddingRemovingAndClearingButNotSelecting) {
  testing::touch(root_ / "a.png");
  testing::touch(root_ / "b.png");
  ASSERT_EQ(add({p("a.png"), p("b.png")}), nullptr);
  const auto items = media();
  // The job belongs to a.png only. Removing b.png below is refused all the same, because an active
  // queue blocks changes to the whole list.
  queue_job(items[0].id);
  // Adding has a text of its own; removing and clearing share the queue's own refusal, under
  // which the page names what it could not remove or clear.
  const std::string busy =
      "the processing queue is already active; cancel it before starting another batch";
  EXPECT_EQ(add({p("a.png")}),
            "wait for the current queue to finish or cancel it before changing media");
  EXPECT_EQ(call("remove_media", {{"id", items[1].id}}), busy);
  EXPECT_EQ(call("clear_media"), busy);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(call("select_media", {{"id", items[1].id}}), nullptr);
  EXPECT_EQ(selected_name(), "b.png");
}

TEST_F(MediaCommandsTest, AnUpdateInstallationRefusesEveryChange) {
  testing::touch(root_ / "a.png");
  ASSERT_EQ(add({p("a.png")}), nullptr);
  const std::string id = media()[0].id;
  const size_t events = app_.events().size();
  const std::string refused = "An update is being installed";

  state_->update_state.update_installing = true;
  EXPECT_EQ(add({p("a.png")}, true), refused);
  EXPECT_EQ(call("select_media", {{"id", id}}), refused);
  EXPECT_EQ(call("remove_media", {{"id", id}}), refused);
  EXPECT_EQ(call("clear_media"), refused);
  // Scanning changes nothing in the list, so it is answered during an installation too.
  EXPECT_EQ(call("scan_media_folder", {{"path", root_.string()}}), json::array({p("a.png")}));
  state_->update_state.update_installing = false;

  // An installation that begins while the command waits for the lock is seen after the wait.
  json answer;
  // Declared outside the block because it must be joined after the lock is released: clear_media
  // waits for that lock, so a join inside would never return. The call also writes last_, so this
  // thread makes no call of its own until the join.
  std::thread waiting;
  {
    auto held = lock_state(state_->queue_runner_lock);
    ASSERT_TRUE(held.has_value());
    waiting = std::thread([&] { answer = call("clear_media"); });
    // Gives the thread time to reach the lock. Should it be slower, it finds the flag already set
    // and is refused just the same, so a slow start cannot fail the test, only leave the wait
    // unexercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state_->update_state.update_installing = true;
  }
  waiting.join();
  EXPECT_EQ(answer, refused);
  EXPECT_EQ(media().size(), 1u);
  EXPECT_EQ(app_.events().size(), events);
}

TEST_F(MediaCommandsTest, SelectingAndRemovingKeepOneEntrySelected) {
  for (const char* name : {"a.png", "b.png", "c.png"}) testing::touch(root_ / name);
  ASSERT_EQ(add({p("a.png"), p("b.png"), p("c.png")}), nullptr);
  const auto items = media();

  EXPECT_EQ(call("select_media", {{"id", "missing"}}), "database error: Query returned no rows");
  EXPECT_EQ(selected_name(), "a.png");
  EXPECT_EQ(call("select_media", {{"id", items[2].id}}), nullptr);
  // c.png is selected, so removing a.png leaves the selection alone; removing c.png itself then
  // hands it to b.png, the one entry left.
  EXPECT_EQ(call("remove_media", {{"id", items[0].id}}), nullptr);
  EXPECT_EQ(selected_name(), "c.png");
  EXPECT_EQ(call("remove_media", {{"id", items[2].id}}), nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{"b.png"});
  EXPECT_EQ(selected_name(), "b.png");
  EXPECT_EQ(call("remove_media", {{"id", "missing"}}), nullptr);
  // add, select, three removals; the failed selection told nobody.
  EXPECT_EQ(app_.events().size(), 5u);
}

// A full disk: a removal the store refuses still leaves the list without the entry and is stored
// once the store takes writes; an addition it refuses in part adds nothing.
TEST_F(MediaCommandsTest, AFullStoreDelaysARemovalAndRefusesAnAdditionWhole) {
  for (const char* name : {"a.png", "b.png", "c.png"}) testing::touch(root_ / "f" / name);
  testing::touch(root_ / "x.png");
  ASSERT_EQ(add({p("x.png")}), nullptr);
  const auto fill = [&](const char* sql) {
    auto db = lock_state(state_->database);
    ASSERT_TRUE((**db).db().execute(sql));
  };
  // Counts the table's rows directly, because media() leaves out an entry whose removal is kept
  // but not yet written. A failed read gives -1, which no check expects.
  const auto stored = [&] {
    auto db = lock_state(state_->database);
    auto stmt = (**db).db().prepare("SELECT count(*) FROM media");
    return stmt && stmt->step().value_or(false) ? stmt->column_int64(0).value_or(-1) : -1;
  };
  // Only b.png is refused, and a.png comes before it in the sorted folder. The count must still be
  // 1, for x.png alone: the whole addition is undone, and none of it is probed.
  fill(
      "CREATE TRIGGER full BEFORE INSERT ON media WHEN NEW.name = 'b.png' BEGIN SELECT "
      "RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(add({p("f")}), "database error: database or disk is full");
  EXPECT_EQ(names(), std::vector<std::string>{"x.png"});
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(link_->requests().size(), 1u);

  fill(
      "DROP TRIGGER full; CREATE TRIGGER full BEFORE DELETE ON media BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END");
  // The command succeeds and the list is empty although the trigger stops the delete; the row
  // itself remains, hence the stored count of 1.
  EXPECT_EQ(call("remove_media", {{"id", media().at(0).id}}), nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(stored(), 1);
  // Nothing is added past the kept removal while the store still refuses it.
  EXPECT_EQ(add({p("f")}), "database error: database or disk is full");
  fill("DROP TRIGGER full");
  // The kept removal is written first, then the three files: 1 - 1 + 3 = 3 rows.
  EXPECT_EQ(add({p("f")}), nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  EXPECT_EQ(stored(), 3);
}

TEST_F(MediaCommandsTest, EmptyingTheListResetsTheResultFields) {
  struct Case {
    const char* worker;
    const char* title;
    const char* detail;
  };
  // A ready engine gets its ready texts back, while a failed one keeps the title and detail that
  // tell of the failure.
  const Case cases[] = {{"ready", "Ready", "The isolated inference engine is ready."},
                        {"failed", "Engine unavailable", "it stopped"}};
  testing::touch(root_ / "a.png");
  for (const Case& c : cases) {
    // Clearing the list and replacing it with nothing must reset the same fields. Each round adds
    // a.png again because the one before emptied the list.
    for (const char* how : {"clear_media", "add_media"}) {
      SCOPED_TRACE(std::string(c.worker) + " " + how);
      ASSERT_EQ(add({p("a.png")}), nullptr);
      {
        auto runtime = lock_state(state_->runtime);
        RuntimeStatus& r = **runtime;
        r.worker = c.worker;
        r.status_title = "Engine unavailable";
        r.status_detail = "it stopped";
        r.progress = 80;
        r.last_output_path = "/out/a.png";
        r.result_preview_data_url = "data:image/jpeg;base64,AA";
        r.throughput_unit = "tiles/s";
        r.active_tile_size = 512;
        r.elapsed_seconds = r.estimated_remaining_seconds = r.throughput = 3;
        r.comparison_output_path = "/out/a.png";
        r.download_model_id = "model";
      }
      EXPECT_EQ(std::string(how) == "clear_media" ? call(how) : add({}, true), nullptr);
      EXPECT_TRUE(media().empty());
      // Starts from the initial status and puts back only what should survive. The whole struct is
      // compared, so progress must leave 80 for its initial value and last_output_path must be
      // reset, while the comparison path stays.
      RuntimeStatus expected = initial_runtime_status();
      expected.worker = c.worker;
      expected.status_title = c.title;
      expected.status_detail = c.detail;
      expected.comparison_output_path = "/out/a.png";
      expected.download_model_id = "model";
      EXPECT_EQ(**lock_state(state_->runtime), expected);
    }
  }
  // Nothing given and nothing replaced: nothing stored, still notified.
  const size_t events = app_.events().size();
  EXPECT_EQ(add({}), nullptr);
  EXPECT_EQ(app_.events().size(), events + 1);
}

TEST_F(MediaCommandsTest, ProbesNameTheFfmpegTheUserPicked) {
  testing::touch(root_ / "clip.mp4");
  (*lock_state(state_->settings))->external_ffmpeg_path = "/opt/ffmpeg/bin/ffmpeg";
  ASSERT_EQ(add({p("clip.mp4")}), nullptr);
  // A poisoned settings lock does not stop the probe; it goes without the choice.
  try {
    // The exception leaves while held is alive, and unwinding through it is what poisons the lock.
    // The probe of clip.mp4 went out before this, so it still carries the chosen path.
    auto held = lock_state(state_->settings);
    throw std::runtime_error("failed while holding the settings");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(build_media_probe_request(*state_, "/m/a.png"),
            json::parse(R"({"type":"media_probe_request","data":{"media_path":"/m/a.png",)"
                        R"("max_dimension":2048,"external_ffmpeg":""}})"));
  ASSERT_EQ(link_->requests().size(), 1u);
  EXPECT_EQ(link_->requests()[0]["data"]["external_ffmpeg"], "/opt/ffmpeg/bin/ffmpeg");
}

TEST_F(MediaCommandsTest, WithoutAnEngineNewEntriesStayPending) {
  testing::touch(root_ / "a.png");
  testing::touch(root_ / "b.png");
  state_->engine_link = std::make_shared<NoEngineLink>();
  EXPECT_EQ(add({p("a.png")}), nullptr);
  auto refusing = std::make_shared<testing::RecordingLink>(true);
  state_->engine_link = refusing;
  EXPECT_EQ(add({p("b.png")}), nullptr);
  EXPECT_EQ(refusing->requests().size(), 1u);
  auto db = lock_state(state_->database);
  // Both additions succeeded without a probe getting through. The entries stay pending in list
  // order, so their paths can still be found for a later probe.
  EXPECT_EQ(pending_probe_paths(**db).value(), (std::vector<std::string>{p("a.png"), p("b.png")}));
}

TEST_F(MediaCommandsTest, ScanningAFolderListsItsMediaFilesSorted) {
  for (const char* name : {"b.png", "A.png", "c.MP4", "Ätsch.jpg", "zeta.png", "notes.txt"})
    testing::touch(root_ / "scan" / name);
  // A folder with an image ending, which must not be listed as a file.
  fs::create_directories(root_ / "scan" / "sub.jpg");
  // Ä comes last because its UTF-8 form starts with byte c3, above the 7a of z.
  EXPECT_EQ(call("scan_media_folder", {{"path", p("scan")}}),
            json({p("scan/A.png"), p("scan/b.png"), p("scan/c.MP4"), p("scan/zeta.png"),
                  p("scan/Ätsch.jpg")}));
  EXPECT_EQ(call("scan_media_folder", {{"path", p("scan/b.png")}}),
            "selected path is not a directory");
  EXPECT_EQ(call("scan_media_folder", {{"path", p("nowhere")}}),
            "selected directory is unavailable");
  EXPECT_TRUE(media().empty());
  EXPECT_TRUE(app_.events().empty());

  // Adding refuses more than 10,000 files, but scanning cuts the answer short: 12,000 files give
  // 10,000 paths.
  const fs::path big = testing::image_folder(root_ / "big", 12'000);
  const json listed = call("scan_media_folder", {{"path", big.string()}});
  ASSERT_EQ(listed.size(), 10'000u);
  std::vector<std::string> texts = listed;
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

TEST(MediaKindTest, ExtensionsDecideTheKind) {
  struct Case {
    const char* path;
    const char* kind;  // "" for none
  };
  // The last extension decides, whatever its case: a.tar.ts counts as ts. A leading dot alone
  // starts no extension, so .jpg has none while .hidden.png has png. The byte ff never occurs in
  // UTF-8, so an extension holding it gives no kind.
  const Case cases[] = {
      {"/m/Photo.JPG", "image"}, {"/m/clip.M2TS", "video"},
      {"/m/a.tar.ts", "video"},  {"/m/raw.CR3", "image"},
      {"/m/x.3g2", "video"},     {"/m/.jpg", ""},
      {"/m/photo.", ""},         {"/m/photo", ""},
      {"/m/photo.heic", ""},     {"/m/..", ""},
      {"/m/a.j\xffg", ""},       {"/m/.hidden.png", "image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto kind = media_kind_for_path(c.path);
    EXPECT_EQ(kind ? std::string(media_kind_text(*kind)) : "", c.kind);
  }
  // A trailing dot gives an empty extension rather than none, so a caller has to expect both.
  EXPECT_EQ(lowercase_extension("/m/photo."), std::optional<std::string>(""));
  EXPECT_EQ(lowercase_extension("/m/Ä.PnG"), std::optional<std::string>("png"));
}

}  // namespace
}  // namespace brivane
