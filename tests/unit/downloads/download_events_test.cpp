#include "downloads/download_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

class DownloadEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }

  RuntimeStatus runtime() { return **lock_state(state_->runtime); }

  testing::TempHome home_;
  testing::RecordingApp app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(DownloadEventsTest, ProgressCapsTheStatusButNotTheMessage) {
  struct Case {
    std::uint64_t done, total;
    std::string line;  // the worker-message as the page receives it
    double shown;
    std::string detail;
  };
  const Case cases[] = {
      {1, 8,
       R"({"event":"worker-message","payload":{"type":"download-progress","data":{"downloaded_bytes":1,"model_id":"m","progress":12.5,"total_bytes":8}}})",
       12.5, "Verified download \u00b7 12.5%"},
      {8, 8,
       R"({"event":"worker-message","payload":{"type":"download-progress","data":{"downloaded_bytes":8,"model_id":"m","progress":100.0,"total_bytes":8}}})",
       100.0, "Verified download \u00b7 100.0%"},
      {12, 8,
       R"({"event":"worker-message","payload":{"type":"download-progress","data":{"downloaded_bytes":12,"model_id":"m","progress":150.0,"total_bytes":8}}})",
       100.0, "Verified download \u00b7 100.0%"},
      {5, 0,
       R"({"event":"worker-message","payload":{"type":"download-progress","data":{"downloaded_bytes":5,"model_id":"m","progress":0.0,"total_bytes":0}}})",
       0.0, "Verified download \u00b7 0.0%"},
  };
  for (const auto& c : cases) {
    testing::RecordingApp app;
    emit_download_progress(*state_, app, "m", c.done, c.total);
    ASSERT_EQ(app.lines().size(), 2u);
    EXPECT_EQ(app.lines()[0], c.line);
    EXPECT_EQ(app.events()[1], "state-changed");
    EXPECT_DOUBLE_EQ(runtime().download_progress, c.shown);
    EXPECT_EQ(runtime().status_detail, c.detail);
  }
}

TEST_F(DownloadEventsTest, APoisonedStatusStillSendsTheMessages) {
  {
    auto before = lock_state(state_->runtime);
    (*before)->download_progress = 7.0;
    (*before)->status_detail = "before";
  }
  try {
    auto held = lock_state(state_->runtime);
    throw std::runtime_error("a body failed while holding the status");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->runtime.is_poisoned());
  emit_download_progress(*state_, app_, "m", 4, 8);
  EXPECT_EQ(app_.events(), (std::vector<std::string>{"worker-message", "state-changed"}));
}

TEST_F(DownloadEventsTest, WorkerMessageKeepsTypeFirstAndSortsTheData) {
  emit_worker_message(app_, "download-failed", {{"model_id", "m"}, {"error_message", "boom"}});
  ASSERT_EQ(app_.lines().size(), 1u);
  EXPECT_EQ(
      app_.lines()[0],
      R"({"event":"worker-message","payload":{"type":"download-failed","data":{"error_message":"boom","model_id":"m"}}})");
}

}  // namespace
}  // namespace brivane
