// The snapshot's media and jobs as the page receives them, byte for byte, on a seeded store:
// previews that need escaping, rows changed and removed after a first snapshot, a change
// rolled back, and the same rows read again by a new process. The store keeps the lists it
// wrote until it changes: after every kind of change, also one committed by another connection
// and one made while the store was closed, the answer is the lists as read afresh.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/snapshot.h"
#include "base/clock.h"
#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

// The request carries no data of its own. The work keys expected below gain an input_hdr that
// follows the media row: PQ for the video m-c, empty text for the images.
constexpr std::string_view kRequest = R"({"type":"job_request","data":{}})";

// The bytes as the writer produced them when every preview was read from the store per call.
const std::string kFirst =
    R"("media":[{"id":"m-a","path":"/photos/a.png","name":"a.png","kind":"image","width":64,"height":48,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"data:image/jpeg;base64,QUJD","probe_status":"ready","hdr_format":"","audio_warning":"","error":"","selected":true},)"
    R"({"id":"m-b","path":"/photos/\"quoted\" \\ b.png","name":"\"quoted\" \\ b.png","kind":"image","width":64,"height":48,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"q\"b\\n\nr\rt\tc\u0001\u001f/é€ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ","probe_status":"ready","hdr_format":"","audio_warning":"","error":"","selected":false},)"
    R"({"id":"m-c","path":"/clips/c.mp4","name":"c.mp4","kind":"video","width":1920,"height":1080,"frame_count":240,"fps":23.976,"duration_seconds":10.01,"preview_data_url":"","probe_status":"ready","hdr_format":"PQ","audio_warning":"w","error":"","selected":false},)"
    R"({"id":"m-d","path":"/photos/d.png","name":"d.png","kind":"image","width":0,"height":0,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"failed","hdr_format":"","audio_warning":"","error":"bad \"file\"","selected":false},)"
    R"({"id":"m-e","path":"/photos/e.png","name":"e.png","kind":"image","width":0,"height":0,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"pending","hdr_format":"","audio_warning":"","error":"","selected":false}],)"
    R"("jobs":[{"id":"j-3","media_id":"m-c","media_name":"c.mp4","media_kind":"video","status":"failed","progress":0.0,"output_path":"","error":"engine \"crashed\"","created_at":1700000010000,"work_key":"{\"data\":{\"input_hdr\":\"PQ\"},\"type\":\"job_request\"}","work_units":40.0,"elapsed_seconds":0.0},)"
    R"({"id":"j-2","media_id":"m-b","media_name":"\"quoted\" \\ b.png","media_kind":"image","status":"completed","progress":100.0,"output_path":"/out/b.png","error":"","created_at":1700000008000,"work_key":"{\"data\":{\"input_hdr\":\"\"},\"type\":\"job_request\"}","work_units":1.0,"elapsed_seconds":0.0},)"
    R"({"id":"j-1","media_id":"m-a","media_name":"a.png","media_kind":"image","status":"queued","progress":0.0,"output_path":"","error":"","created_at":1700000007000,"work_key":"{\"data\":{\"input_hdr\":\"\"},\"type\":\"job_request\"}","work_units":1.0,"elapsed_seconds":0.0}])";
// Compared with kFirst, m-a has its new preview, m-b and its job j-2 are gone, and the committed
// m-g is added. The rolled back m-f and the second new preview of m-a must not appear. The
// remaining jobs keep their creation times.
const std::string kSecond =
    R"("media":[{"id":"m-a","path":"/photos/a.png","name":"a.png","kind":"image","width":64,"height":48,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"data:image/jpeg;base64,TkVX","probe_status":"ready","hdr_format":"","audio_warning":"","error":"","selected":true},)"
    R"({"id":"m-c","path":"/clips/c.mp4","name":"c.mp4","kind":"video","width":1920,"height":1080,"frame_count":240,"fps":23.976,"duration_seconds":10.01,"preview_data_url":"","probe_status":"ready","hdr_format":"PQ","audio_warning":"w","error":"","selected":false},)"
    R"({"id":"m-d","path":"/photos/d.png","name":"d.png","kind":"image","width":0,"height":0,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"failed","hdr_format":"","audio_warning":"","error":"bad \"file\"","selected":false},)"
    R"({"id":"m-e","path":"/photos/e.png","name":"e.png","kind":"image","width":0,"height":0,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"pending","hdr_format":"","audio_warning":"","error":"","selected":false},)"
    R"({"id":"m-g","path":"/photos/g.png","name":"g.png","kind":"image","width":64,"height":48,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"data:image/jpeg;base64,S2VwdA==","probe_status":"ready","hdr_format":"","audio_warning":"","error":"","selected":false}],)"
    R"("jobs":[{"id":"j-3","media_id":"m-c","media_name":"c.mp4","media_kind":"video","status":"failed","progress":0.0,"output_path":"","error":"engine \"crashed\"","created_at":1700000010000,"work_key":"{\"data\":{\"input_hdr\":\"PQ\"},\"type\":\"job_request\"}","work_units":40.0,"elapsed_seconds":0.0},)"
    R"({"id":"j-1","media_id":"m-a","media_name":"a.png","media_kind":"image","status":"queued","progress":0.0,"output_path":"","error":"","created_at":1700000007000,"work_key":"{\"data\":{\"input_hdr\":\"\"},\"type\":\"job_request\"}","work_units":1.0,"elapsed_seconds":0.0}])";
// Same id and path as the deleted row, yet the size is 0, the preview is empty and the probe is
// pending, so nothing of the old row returns. The first row added to an empty list is the selected
// one.
const std::string kRefilled =
    R"("media":[{"id":"m-a","path":"/photos/a.png","name":"a.png","kind":"image","width":0,"height":0,"frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"pending","hdr_format":"","audio_warning":"","error":"","selected":true}],)"
    R"("jobs":[])";

// Runs get_snapshot through the command table against a real store in a temporary home. Tests
// change the store between lock and unlock and release it before asking for a snapshot, because
// the command reads that same store.
class SnapshotBytesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Separate from SetUp so that a test can start a second state on the same home, as a new process
  // would.
  void open() {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }

  // The answer's text from "media" up to "settings".
  std::string media_and_jobs() {
    CommandContext context{state_.get(), app_};
    CommandAnswer answer = table_.dispatch(context, "get_snapshot", nlohmann::json::object());
    EXPECT_TRUE(answer.ok) << answer.json;
    // Quotes inside JSON strings are escaped, so this text cannot match within a path or preview;
    // it finds the real key.
    const size_t begin = answer.json.find(R"(,"media":[)");
    const size_t end = answer.json.find(R"(,"settings":{)");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    if (begin == std::string::npos || end == std::string::npos) return answer.json;
    // begin + 1 skips the leading comma and end points at the one before settings, so an empty
    // store gives "media":[],"jobs":[] with nothing around it.
    return answer.json.substr(begin + 1, end - begin - 1);
  }

  // Valid between lock and unlock only: outside them guard_ is empty and must not be dereferenced.
  WorkQueue& store() { return **guard_; }
  void lock() { guard_.emplace(lock_state(state_->database).value()); }
  void unlock() { guard_.reset(); }

  // Takes the name from the text after the last slash: for /photos/a.png rfind gives 7, so the
  // name starts at 8 and is a.png. The insert must also report true, not merely succeed.
  void add(const std::string& id, const std::string& path, const std::string& kind = "image") {
    ASSERT_TRUE(insert_media(store(), id, path, path.substr(path.rfind('/') + 1), kind).value());
  }
  void probe(const std::string& path, const std::string& preview, const std::string& kind = "image",
             uint32_t width = 64, uint32_t height = 48) {
    // Fields not set here keep their defaults, so a result with frames, HDR or audio data is
    // filled in by hand in the test.
    ProbeResult p;
    p.kind = kind;
    p.width = width;
    p.height = height;
    p.preview_data_url = preview;
    ASSERT_TRUE(store_probe_result(store(), path, p));
  }

  int64_t millis_ = 1700000000000;
  // Each reading moves time on by one second, so creation times follow the number of readings. j-1
  // gets the seventh, 1700000007000, j-2 the eighth and j-3 the tenth, as storing the outcome of
  // j-2 takes one in between. An added or removed clock reading before a job is queued changes the
  // expected bytes.
  ScopedClock clock_{[this] { return millis_ += 1000; }};
  // Declared ahead of state_, so on teardown the home goes after the state that uses its files.
  testing::TempHome home_;
  testing::RecordingApp app_;
  const CommandTable table_ = build_command_table();
  std::shared_ptr<AppState> state_;
  // Last member, so if a failed assertion leaves the store locked, the guard is released before
  // state_ goes.
  std::optional<LockGuard<WorkQueue>> guard_;
};

TEST_F(SnapshotBytesTest, MediaAndJobsKeepTheirBytesThroughChangesAndAReopen) {
  lock();
  add("m-a", "/photos/a.png");
  probe("/photos/a.png", "data:image/jpeg;base64,QUJD");
  add("m-b", "/photos/\"quoted\" \\ b.png");
  // Everything the writer escapes, and text it leaves alone.
  probe("/photos/\"quoted\" \\ b.png",
        std::string("q\"b\\n\nr\rt\tc\x01\x1f/\xc3\xa9\xe2\x82\xac") + std::string(40, 'Z'));
  add("m-c", "/clips/c.mp4", "video");
  {
    ProbeResult p;
    p.kind = "video";
    p.width = 1920;
    p.height = 1080;
    p.frame_count = 240;
    p.fps = 23.976;
    p.duration_seconds = 10.01;
    p.hdr_format = "PQ";
    p.audio_warning = "w";
    ASSERT_TRUE(store_probe_result(store(), "/clips/c.mp4", p));
  }
  add("m-d", "/photos/d.png");
  ASSERT_TRUE(mark_probe_failed(store(), "/photos/d.png", "bad \"file\""));
  add("m-e", "/photos/e.png");
  ASSERT_TRUE(insert_queued_job(store(), "j-1", "m-a", kRequest));
  ASSERT_TRUE(insert_queued_job(store(), "j-2", "m-b", kRequest));
  ASSERT_TRUE(update_job_outcome(store(), "j-2", JobStatus::Completed, "/out/b.png", ""));
  ASSERT_TRUE(insert_queued_job(store(), "j-3", "m-c", kRequest));
  ASSERT_TRUE(update_job_outcome(store(), "j-3", JobStatus::Failed, "", "engine \"crashed\""));
  unlock();

  EXPECT_EQ(media_and_jobs(), kFirst);

  lock();
  // A new preview for a row, a row gone with its job, a change rolled back, one committed.
  probe("/photos/a.png", "data:image/jpeg;base64,TkVX");
  ASSERT_TRUE(delete_media(store(), "m-b"));
  {
    // The transaction is never committed, so leaving the block rolls it back: m-f vanishes and m-a
    // returns to the preview set just before. Text kept from inside the transaction would show up
    // in the next answer.
    auto transaction = store().db().begin().value();
    add("m-f", "/photos/f.png");
    probe("/photos/f.png", "data:image/jpeg;base64,Um9sbGVk");
    probe("/photos/a.png", "data:image/jpeg;base64,Um9sbGVk");
  }
  {
    auto transaction = store().db().begin().value();
    add("m-g", "/photos/g.png");
    probe("/photos/g.png", "data:image/jpeg;base64,S2VwdA==");
    ASSERT_TRUE(transaction.commit());
  }
  ASSERT_TRUE(mark_probe_pending(store(), "/photos/e.png"));
  unlock();

  EXPECT_EQ(media_and_jobs(), kSecond);

  // The old state is let go before open creates the next one on the same home, which has only the
  // stored rows to answer from.
  state_.reset();
  open();
  EXPECT_EQ(media_and_jobs(), kSecond);
}

TEST_F(SnapshotBytesTest, AnEmptiedListAndAListRefilledAfterIt) {
  lock();
  add("m-a", "/photos/a.png");
  probe("/photos/a.png", "data:image/jpeg;base64,QUJD");
  unlock();
  (void)media_and_jobs();
  lock();
  ASSERT_TRUE(delete_all_media(store()));
  unlock();
  EXPECT_EQ(media_and_jobs(), R"("media":[],"jobs":[])");
  lock();
  add("m-a", "/photos/a.png");
  unlock();
  EXPECT_EQ(media_and_jobs(), kRefilled);
}

// A change made to the store after a first snapshot, through the held store connection.
struct StoreChange {
  const char* name;
  // A plain function pointer is enough because none of the lambdas captures anything. file is the
  // store's path, for changes that need a connection of their own.
  void (*change)(WorkQueue& store, const std::filesystem::path& file);

  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const StoreChange& c, std::ostream* out) { *out << c.name; }
};

ProbeResult probed(const std::string& preview) {
  ProbeResult p;
  p.kind = "image";
  p.width = 320;
  p.height = 200;
  p.preview_data_url = preview;
  return p;
}

// Long enough to be kept aside from the text around it and spliced in.
const std::string kLongPreview = "data:image/jpeg;base64," + std::string(2000, 'L');

// Every entry must alter the media or job lists, as the test demands a different answer
// afterwards. The assertions inside return only from the lambda, so the test body goes on after a
// failure, which is still reported.
const StoreChange kStoreChanges[] = {
    {"ProbeResultStored",
     [](WorkQueue& q, const auto&) {
       ASSERT_TRUE(store_probe_result(q, "/photos/b.png", probed(kLongPreview + "NEW")));
     }},
    {"ProbeFailed",
     [](WorkQueue& q, const auto&) { ASSERT_TRUE(mark_probe_failed(q, "/photos/c.png", "no")); }},
    {"ProbeAskedAgain",
     [](WorkQueue& q, const auto&) { ASSERT_TRUE(mark_probe_pending(q, "/photos/b.png")); }},
    {"SelectionChanged",
     [](WorkQueue& q, const auto&) { ASSERT_TRUE(mark_media_selected(q, "m-c")); }},
    {"RowRemoved", [](WorkQueue& q, const auto&) { ASSERT_TRUE(delete_media(q, "m-b")); }},
    {"ListCleared", [](WorkQueue& q, const auto&) { ASSERT_TRUE(delete_all_media(q)); }},
    {"RowAdded",
     [](WorkQueue& q, const auto&) {
       ASSERT_TRUE(insert_media(q, "m-d", "/photos/d.png", "d.png", "image").value());
     }},
    {"JobProgress",
     [](WorkQueue& q, const auto&) { ASSERT_TRUE(set_job_running_progress(q, "j-1", 42.5)); }},
    {"JobQueued",
     [](WorkQueue& q, const auto&) { ASSERT_TRUE(insert_queued_job(q, "j-2", "m-c", kRequest)); }},
    {"CommittedByAnotherConnection",
     [](WorkQueue&, const std::filesystem::path& file) {
       // Nothing here passes through the held connection, so it can learn of the change only from
       // the database file.
       auto other = open_work_queue(file);
       ASSERT_TRUE(other.has_value()) << format_app_error(other.error());
       ASSERT_TRUE(store_probe_result(*other, "/photos/a.png", probed(kLongPreview + "OTHER")));
       ASSERT_TRUE(mark_media_selected(*other, "m-b"));
     }},
    {"ChangedWhileClosed",
     [](WorkQueue& q, const std::filesystem::path& file) {
       // The held object itself stays in place: it is closed, then given the reopened store by
       // move, so references to it remain valid.
       ASSERT_TRUE(close_work_queue(q));
       {
         auto other = open_work_queue(file);
         ASSERT_TRUE(other.has_value()) << format_app_error(other.error());
         ASSERT_TRUE(store_probe_result(*other, "/photos/b.png", probed("data:image/png;base64,")));
       }
       auto reopened = open_work_queue(file);
       ASSERT_TRUE(reopened.has_value()) << format_app_error(reopened.error());
       q = std::move(*reopened);
     }},
};

class SnapshotAfterChangeTest : public SnapshotBytesTest,
                                public ::testing::WithParamInterface<StoreChange> {
 protected:
  // The lists read inside a transaction, where the store uses nothing it kept, as the
  // snapshot's writer writes them.
  std::string read_afresh() {
    lock();
    Result<std::vector<MediaItem>> media;
    Result<std::vector<Job>> jobs;
    {
      auto transaction = store().db().begin().value();
      media = list_media(store());
      jobs = list_jobs(store());
    }
    unlock();
    EXPECT_TRUE(media.has_value() && jobs.has_value());
    // An empty text cannot equal an answer, so the comparison fails instead of reading a missing
    // value.
    if (!media || !jobs) return {};
    // Builds the same layout that media_and_jobs cuts from the answer: no leading comma and
    // nothing after the jobs.
    return R"("media":)" + json::to_json(*media) + R"(,"jobs":)" + json::to_json(*jobs);
  }
};

TEST_P(SnapshotAfterChangeTest, TheAnswerIsTheStoreAsItIsNow) {
  lock();
  add("m-a", "/photos/a.png");
  probe("/photos/a.png", kLongPreview + "A");
  add("m-b", "/photos/b.png");
  probe("/photos/b.png", kLongPreview + "B");
  add("m-c", "/photos/c.png");
  // A short preview beside two long ones, so both spliced text and text left in line are covered.
  probe("/photos/c.png", "data:image/jpeg;base64,U2hvcnQ=");
  ASSERT_TRUE(insert_queued_job(store(), "j-1", "m-b", kRequest));
  unlock();
  const std::string before = media_and_jobs();
  // The second call finds the store unchanged and must give the same bytes as the first.
  ASSERT_EQ(media_and_jobs(), before);

  lock();
  GetParam().change(store(), state_->paths.database_path);
  unlock();

  const std::string after = media_and_jobs();
  // Without this, a change that had no effect would pass the comparison below unnoticed.
  EXPECT_NE(after, before);
  EXPECT_EQ(after, read_afresh());
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(StoreChanges, SnapshotAfterChangeTest, ::testing::ValuesIn(kStoreChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivane
