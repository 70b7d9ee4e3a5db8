#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "job_test_support.h"
#include "queue/queue_runner.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class QueueRunnerTest : public testing::JobsFixture {
 protected:
  void SetUp() override {
    JobsFixture::SetUp();
    media_ = add_media("a.jpg");
    fs::create_directories(out_);
  }
  // A queued image job writing `name` into out_; answers its id.
  std::string queue_job(const std::string& name) {
    return queue_raw(json{
        {"data", {{"job_id", "?"}, {"output_path", (out_ / name).string()}}},
        {"type",
         "job_request"}}.dump());
  }
  std::string queue_raw(const std::string& request) {
    const std::string id = new_uuid_v4();
    auto db = lock_state(state_->database);
    EXPECT_TRUE(insert_queued_job(**db, id, media_, request));
    return id;
  }
  Status run() {
    auto runner = lock_state(state_->queue_runner_lock);
    return run_zudu_job(*state_, *app_);
  }
  // The engine's current job ends, as the router's handling of its outcome ends it.
  void end_current() {
    EXPECT_TRUE(finish_active_job(**lock_state(state_->engine_handles.active_job)));
    (*lock_state(state_->runtime))->active_job_id.clear();
  }
  std::string status_of(const std::string& id) {
    for (const auto& job : stored_jobs())
      if (job.id == id) return job.status;
    return "";
  }

  std::string media_;
};

TEST_F(QueueRunnerTest, WaitsForAReadyEngineThenHandsOverTheOldest) {
  const std::string first = queue_job("one.png");
  const std::string second = queue_job("two.png");
  for (const char* worker : {"starting", "negotiating", "failed", "unavailable"}) {
    set_worker(worker);
    ASSERT_TRUE(run());
  }
  EXPECT_TRUE(link_->prepared().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "queued"}));
  {
    auto rt = lock_state(state_->runtime);
    (*rt)->result_preview_data_url = "data:image/jpeg;base64,AAAA";
    (*rt)->progress = 100.0;
  }

  set_worker("ready");
  ASSERT_TRUE(run());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "queued"}));
  EXPECT_EQ(link_->prepared(), std::vector<std::string>{first});
  ASSERT_EQ(link_->sent().size(), 1u);
  // The request goes out with the scratch folder the link prepared beside the output.
  const json sent = link_->sent()[0];
  ASSERT_TRUE(link_->scratch());
  EXPECT_EQ(sent["data"]["output_temporary_directory"], link_->scratch()->string());
  EXPECT_EQ(link_->scratch()->parent_path(), out_);
  const RuntimeStatus rt = runtime();
  EXPECT_EQ(rt.active_job_id, first);
  EXPECT_EQ(rt.status_title, "Queued");
  EXPECT_EQ(rt.status_detail, "Sending the next item to the inference engine.");
  EXPECT_EQ(rt.progress, 0.0);
  EXPECT_EQ(rt.result_preview_data_url, "");
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});

  // While a job is current nothing more is handed over; the second goes once it ends.
  ASSERT_TRUE(run());
  EXPECT_EQ(link_->sent().size(), 1u);
  end_current();
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(second), "starting");
  EXPECT_EQ(link_->prepared(), (std::vector<std::string>{first, second}));
}

// The status the page shows may be wrong about the engine (a start message without an id once
// blanked it): the active-job record decides. A second job for a busy engine would also have
// deleted the running job's scratch folder.
TEST_F(QueueRunnerTest, TheActiveJobRecordNotTheShownStatusSaysWhetherTheEngineIsBusy) {
  const std::string first = queue_job("one.png");
  const std::string second = queue_job("two.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  const fs::path scratch = *link_->scratch();
  (*lock_state(state_->runtime))->active_job_id.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(status_of(second), "queued");
  EXPECT_TRUE(fs::is_directory(scratch));

  // A job the status still names after the record was cleared holds nothing up.
  ASSERT_TRUE(finish_active_job(**lock_state(state_->engine_handles.active_job)));
  (*lock_state(state_->runtime))->active_job_id = first;
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(second), "starting");
  EXPECT_EQ(runtime().active_job_id, second);
}

TEST_F(QueueRunnerTest, JobsQueuedInOneMillisecondKeepTheirOrder) {
  ScopedClock frozen([] { return int64_t{1'700'000'000'000}; });
  std::vector<std::string> ids;
  for (const char* name : {"c.png", "a.png", "b.png"}) ids.push_back(queue_job(name));
  set_worker("ready");
  for (const std::string& id : ids) {
    ASSERT_TRUE(run());
    EXPECT_EQ(runtime().active_job_id, id);
    end_current();
  }
  EXPECT_EQ(link_->prepared(), ids);
}

TEST_F(QueueRunnerTest, FailedSendFailsTheJobAndRemovesItsScratchFolder) {
  const std::string first = queue_job("one.png");
  const std::string second = queue_job("two.png");
  set_worker("ready");
  link_->refuse_sends(AppError::worker("the inference engine connection closed"));
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::worker("the inference engine connection closed"));

  const auto jobs = stored_jobs();
  EXPECT_EQ(jobs[0].status, "failed");
  EXPECT_EQ(jobs[0].error, "the inference engine connection closed");
  EXPECT_EQ(jobs[1].status, "queued");
  EXPECT_EQ(link_->finished(), 1);
  EXPECT_FALSE(link_->scratch());
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(runtime().active_job_id, "");
  EXPECT_TRUE(app_->events().empty());

  // The next call may send the following job.
  link_ = std::make_shared<testing::JobLink>(*state_);
  state_->engine_link = link_;
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(second), "starting");
  EXPECT_EQ(status_of(first), "failed");
}

// An engine that ends just as the job is sent (between the runner's look and the send) never had
// it: the job stays queued, without an error, for the next ready engine.
TEST_F(QueueRunnerTest, AJobSentAsTheEngineEndsStaysQueuedForTheNextEngine) {
  const std::string id = queue_job("one.png");
  set_worker("ready");
  link_->end_engine_at_send();
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(id), "queued");
  EXPECT_EQ(stored_jobs()[0].error, "");
  EXPECT_EQ(link_->finished(), 1);
  EXPECT_FALSE(link_->scratch());
  EXPECT_EQ(runtime().active_job_id, "");

  // The next ready engine gets it.
  link_ = std::make_shared<testing::JobLink>(*state_);
  state_->engine_link = link_;
  set_worker("ready");
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(id), "starting");
}

// The same with a store that refuses to put the job back (a full disk): the job goes back to the
// queue in the store's keeping, and the next ready engine gets it once the store takes writes.
TEST_F(QueueRunnerTest, AJobTheFullStoreCouldNotPutBackStillGoesToTheNextEngine) {
  const std::string id = queue_job("one.png");
  set_worker("ready");
  link_->end_engine_at_send();
  const auto refuse = [&](bool on) {
    auto db = lock_state(state_->database);
    ASSERT_TRUE((**db).db().execute(
        on ? "CREATE TRIGGER full BEFORE UPDATE ON jobs WHEN NEW.status = 'queued' BEGIN SELECT "
             "RAISE(ABORT, 'database or disk is full'); END"
           : "DROP TRIGGER full"));
  };
  refuse(true);
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(id), "starting");
  {
    auto db = lock_state(state_->database);
    EXPECT_EQ(list_jobs(**db).value().at(0).status, "queued");
  }
  EXPECT_TRUE(state_->engine_handles.store_refused.load());
  EXPECT_EQ(runtime().active_job_id, "");

  refuse(false);
  link_ = std::make_shared<testing::JobLink>(*state_);
  state_->engine_link = link_;
  set_worker("ready");
  ASSERT_TRUE(run());
  EXPECT_EQ(status_of(id), "starting");
  EXPECT_EQ(runtime().active_job_id, id);
}

// A close while the store still refuses writes names, on standard error, each change it could
// not save; once the store takes writes, the close saves them and says nothing.
TEST_F(QueueRunnerTest, ACloseNamesEachChangeTheFullStoreCouldNotSave) {
  const std::string id = queue_job("one.png");
  const auto refuse = [&](bool on) {
    auto db = lock_state(state_->database);
    ASSERT_TRUE((**db).db().execute(
        on ? "CREATE TRIGGER full BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'database or "
             "disk is full'); END"
           : "DROP TRIGGER full"));
  };
  const JobOutcome outcome{id, JobStatus::Completed, (out_ / "one.png").string(), "", 1.5};
  refuse(true);
  {
    auto db = lock_state(state_->database);
    ASSERT_FALSE(store_job_outcome(**db, outcome));
  }
  ::testing::internal::CaptureStderr();
  store_kept_changes_at_close(*state_);
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("1 change of the job list could not be saved before the close: "
                         "database error: database or disk is full\n"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Not saved: " + describe_change(outcome) + "\n"), std::string::npos)
      << refused;
  {
    auto db = lock_state(state_->database);
    EXPECT_EQ(list_jobs(**db).value().at(0).status, "completed");  // as it reads, kept
  }

  refuse(false);
  ::testing::internal::CaptureStderr();
  store_kept_changes_at_close(*state_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status_of(id), "completed");
  auto db = lock_state(state_->database);
  EXPECT_TRUE((**db).kept().empty());
}

// Only the program's own faults keep the job queued; the engine client then reports them.
TEST_F(QueueRunnerTest, AFaultOfTheProgramWhilePreparingLeavesTheJobQueued) {
  const std::string id = queue_job("one.png");
  set_worker("ready");
  link_->refuse_preparation(AppError::config("internal state lock was poisoned"));
  EXPECT_EQ(run().error(), AppError::config("internal state lock was poisoned"));
  EXPECT_EQ(status_of(id), "queued");
  EXPECT_EQ(runtime().active_job_id, "");
  EXPECT_TRUE(link_->sent().empty());
}

// A folder the job cannot use must not hold up the jobs behind it.
TEST_F(QueueRunnerTest, AJobWhoseFolderCannotBeUsedFailsAndTheNextIsSent) {
  const std::string lost = queue_raw(json{
      {"data", {{"output_path", (out_ / "gone" / "a.png").string()}}},
      {"type", "job_request"}}.dump());
  const std::string also_lost = queue_raw(json{
      {"data", {{"output_path", (out_ / "gone" / "b.png").string()}}},
      {"type", "job_request"}}.dump());
  const std::string good = queue_job("one.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  const auto jobs = stored_jobs();
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(jobs[i].status, "failed");
    EXPECT_EQ(jobs[i].error,
              "the output folder " + (out_ / "gone").string() +
                  " cannot hold the job's working folder: " + AppError::io_errno(ENOENT).text());
  }
  EXPECT_EQ(status_of(good), "starting");
  EXPECT_EQ(link_->prepared(), (std::vector<std::string>{lost, also_lost, good}));
  ASSERT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(link_->sent()[0]["data"]["output_path"], (out_ / "one.png").string());
  EXPECT_EQ(runtime().active_job_id, good);
  EXPECT_EQ(runtime().worker, "ready");
  // Each failed job and the handed-over one are announced.
  EXPECT_EQ(app_->events().size(), 3u);
}

TEST_F(QueueRunnerTest, WithoutAnEngineClientNothingIsPrepared) {
  state_->engine_link = std::make_shared<NoEngineLink>();
  const std::string id = queue_job("one.png");
  set_worker("ready");
  EXPECT_EQ(run().error(), AppError::worker("the inference engine is not ready"));
  EXPECT_EQ(status_of(id), "queued");
}

// Such a request would otherwise be picked first on every call and hold up the whole queue.
TEST_F(QueueRunnerTest, UnreadableRequestFailsItsJobAndTheQueueMovesOn) {
  const std::string bad = queue_raw("{\"data\":");
  const std::string good = queue_job("one.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  const auto jobs = stored_jobs();
  EXPECT_EQ(jobs[0].status, "failed");
  EXPECT_EQ(jobs[0].error.rfind("invalid JSON: EOF while parsing a value at line 1 column ", 0), 0u)
      << jobs[0].error;
  EXPECT_EQ(status_of(good), "starting");
  EXPECT_EQ(link_->prepared(), std::vector<std::string>{good});
  // The engine stays ready: nothing here marks it unavailable.
  EXPECT_EQ(runtime().worker, "ready");
}

class CancelJobsTest : public QueueRunnerTest {
 protected:
  json cancel() { return call("cancel_jobs"); }
};

TEST_F(CancelJobsTest, CancelsTheQueueAndAsksTheEngineToStopTheCurrentJob) {
  const std::string running = queue_job("run.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(set_job_status(**db, running, JobStatus::Running));
  }
  (*lock_state(state_->engine_handles.active_job))->job_id = running;
  const std::vector<std::string> queued = {queue_job("a.png"), queue_job("b.png"),
                                           queue_job("c.png")};
  app_ = std::make_shared<testing::RecordingApp>();

  EXPECT_EQ(cancel(), nullptr) << last_.json;
  for (const auto& job : stored_jobs()) {
    if (job.id == running) {
      EXPECT_EQ(job.status, "cancelling");
    } else {
      EXPECT_EQ(job.status, "cancelled");
      EXPECT_EQ(job.error, "Cancelled before starting.");
    }
  }
  ASSERT_EQ(link_->sent().size(), 2u);
  EXPECT_EQ(brivane::json::dump(link_->sent()[1]),
            R"({"data":{"job_id":")" + running + R"("},"type":"cancel_request"})");
  const RuntimeStatus rt = runtime();
  EXPECT_EQ(rt.status_title, "Cancelling");
  EXPECT_EQ(rt.status_detail,
            "Stopping at the next model step. A stalled engine will restart automatically.");
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});

  // A second cancel keeps the first request time, so the engine's deadline is not reset.
  const auto first_time = (*lock_state(state_->engine_handles.active_job))->cancel_requested_at;
  ASSERT_TRUE(first_time);
  EXPECT_EQ(cancel(), nullptr);
  EXPECT_EQ((*lock_state(state_->engine_handles.active_job))->cancel_requested_at, first_time);
  EXPECT_EQ(link_->sent().size(), 3u);
}

TEST_F(CancelJobsTest, NothingQueuedOrCurrentOnlyNotifies) {
  EXPECT_EQ(cancel(), nullptr);
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});
}

TEST_F(CancelJobsTest, TheRunTheEngineHoldsGetsTheCancelWhateverTheStatusShows) {
  (*lock_state(state_->runtime))->active_job_id = "shown-run";
  (*lock_state(state_->engine_handles.active_job))->job_id = "benchmark-run";
  EXPECT_EQ(cancel(), nullptr);
  ASSERT_EQ(link_->sent().size(), 1u);
  EXPECT_EQ(link_->sent()[0]["data"]["job_id"], "benchmark-run");
  EXPECT_EQ(runtime().status_title, "Cancelling");
  EXPECT_TRUE((*lock_state(state_->engine_handles.active_job))->cancel_requested_at);
}

// A finished job that the status still names (a late start message once did that) is not the
// engine's: marking it cancelling would leave it so for good, with nothing to answer.
TEST_F(CancelJobsTest, AJobOnlyTheStatusNamesIsNotCancelled) {
  const std::string done = queue_job("done.png");
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(update_job_outcome(**db, done, JobStatus::Completed, "/out/done.png", ""));
  }
  (*lock_state(state_->runtime))->active_job_id = done;
  const std::string waiting = queue_job("a.png");
  EXPECT_EQ(cancel(), nullptr);
  EXPECT_EQ(status_of(done), "completed");
  EXPECT_EQ(status_of(waiting), "cancelled");
  EXPECT_TRUE(link_->sent().empty());
  EXPECT_FALSE((*lock_state(state_->engine_handles.active_job))->cancel_requested_at);
}

TEST_F(CancelJobsTest, FailedCancelRequestIsAnsweredAndTheStatusesStay) {
  const std::string current = queue_job("run.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  const std::string waiting = queue_job("a.png");
  link_->refuse_sends(AppError::worker("the inference engine connection closed"));
  EXPECT_EQ(cancel(), "the inference engine connection closed");
  EXPECT_EQ(status_of(current), "cancelling");
  EXPECT_EQ(status_of(waiting), "cancelled");
  EXPECT_EQ(runtime().status_title, "Cancelling");
}

// Rows that show work the engine does not hold (it finished the job while the store refused the
// outcome, or the store refused what an engine's exit settled) are ended by Cancel, as nothing
// else would end them; an outcome kept from a refused write is stored first, so that its job keeps
// what it became. While the store still refuses, Cancel answers why and asks the engine nothing.
TEST_F(CancelJobsTest, EndsEveryRowThatShowsWorkAndStoresAKeptOutcomeFirst) {
  const std::string current = queue_job("run.png");
  set_worker("ready");
  ASSERT_TRUE(run());
  const std::string finished = queue_job("done.png");
  const std::string orphan = queue_job("orphan.png");
  const std::string waiting = queue_job("a.png");
  const auto refuse_writes = [&](bool refuse) {
    auto db = lock_state(state_->database);
    ASSERT_TRUE((**db).db().execute(
        refuse ? "CREATE TRIGGER full BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'database "
                 "or disk is full'); END"
               : "DROP TRIGGER full"));
  };
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(set_job_status(**db, finished, JobStatus::Running));
    ASSERT_TRUE(set_job_status(**db, orphan, JobStatus::Running));
  }
  refuse_writes(true);
  {
    auto db = lock_state(state_->database);
    ASSERT_FALSE(
        store_job_outcome(**db, {finished, JobStatus::Completed, "/out/done.png", "", 1.0}));
  }
  const std::size_t sent_before = link_->sent().size();
  // The store refuses every change: Cancel still asks the engine at once, and its row changes
  // wait in the store's keeping, behind the outcome kept before; the list shows them already.
  EXPECT_EQ(cancel(), nullptr) << last_.json;
  ASSERT_EQ(link_->sent().size(), sent_before + 1);
  EXPECT_EQ(link_->sent().back()["type"], "cancel_request");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "running", "queued"}));
  {
    auto db = lock_state(state_->database);
    std::vector<std::string> shown;
    // Held whole: the loop over a member of a temporary would outlive it.
    const auto jobs = list_jobs(**db);
    ASSERT_TRUE(jobs.has_value());
    for (const auto& job : *jobs) shown.push_back(job.status);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"cancelled", "cancelled", "completed", "cancelling"}));
  }

  refuse_writes(false);
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(store_kept_changes(**db));
  }
  for (const auto& job : stored_jobs()) {
    SCOPED_TRACE(job.id);
    if (job.id == current) {
      EXPECT_EQ(job.status, "cancelling");
    } else if (job.id == finished) {
      EXPECT_EQ(job.status, "completed");
      EXPECT_EQ(job.output_path, "/out/done.png");
    } else if (job.id == orphan) {
      EXPECT_EQ(job.status, "cancelled");
      EXPECT_EQ(job.error, "Cancelled by the user.");
    } else {
      EXPECT_EQ(job.id, waiting);
      EXPECT_EQ(job.status, "cancelled");
      EXPECT_EQ(job.error, "Cancelled before starting.");
    }
  }
  ASSERT_EQ(link_->sent().size(), sent_before + 1);
  EXPECT_EQ(link_->sent().back()["data"]["job_id"], current);
}

// With the queue paused because the store refused the next job's start (a full disk), Cancel ends
// the queued jobs without the engine, and the status says so as for any work cancelled before it
// was sent; another status (the engine's own) is not the queue's to change.
TEST_F(CancelJobsTest, ACancelOfAPausedQueueEndsThePause) {
  const struct {
    const char* title;
    const char* detail;
    const char* shown_title;
    const char* shown_detail;
  } cases[] = {
      {"Queue paused", "The next job was not started: database error: database or disk is full",
       "Cancelled", "Cancelled before starting."},
      {"Starting engine", "Loading.", "Starting engine", "Loading."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string queued = queue_job("a.png");
    {
      auto runtime = lock_state(state_->runtime);
      (*runtime)->status_title = c.title;
      (*runtime)->status_detail = c.detail;
    }
    {
      auto db = lock_state(state_->database);
      ASSERT_TRUE((**db).db().execute(
          "CREATE TRIGGER full BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'database or "
          "disk is full'); END"));
    }
    EXPECT_EQ(cancel(), nullptr) << last_.json;
    EXPECT_TRUE(link_->sent().empty());
    const RuntimeStatus rt = runtime();
    EXPECT_EQ(rt.status_title, c.shown_title);
    EXPECT_EQ(rt.status_detail, c.shown_detail);
    {
      auto db = lock_state(state_->database);
      ASSERT_TRUE((**db).db().execute("DROP TRIGGER full"));
      ASSERT_TRUE(store_kept_changes(**db));
    }
    EXPECT_EQ(status_of(queued), "cancelled");
  }
}

TEST_F(CancelJobsTest, WaitsForAnUpdateButIsNotRefused) {
  state_->update_state.update_installing = true;
  queue_job("a.png");
  EXPECT_EQ(cancel(), nullptr);
  EXPECT_EQ(statuses(), std::vector<std::string>{"cancelled"});
}

}  // namespace
}  // namespace brivane
