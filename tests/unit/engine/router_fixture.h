#pragma once

// An application state whose engine "input" is a request channel the test reads, so that
// engine messages can be routed in-process and the requests they cause inspected in order.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "engine/active_job.h"
#include "engine/engine_client.h"
#include "engine/worker_router.h"
#include "fakes/recording_app.h"
#include "json/record.h"
#include "support/temp_folders.h"

namespace brivane::testing {

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    channel_ = std::make_shared<RequestChannel>();
    **lock_state(state_->engine_handles.worker_stdin) = std::make_shared<EngineInput>(channel_);
    state_->engine_link = make_engine_link(*state_);
    set_runtime([](RuntimeStatus& r) { r.worker = "ready"; });
  }

  void route(const std::string& type, nlohmann::json data, AppHandle* app = nullptr) {
    handle_worker_message(*state_, app ? *app : app_, {type, std::move(data)},
                          state_->engine_handles.worker_generation);
  }

  // The requests queued since the last call, as values.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    while (auto text = channel_->try_pop()) out.push_back(nlohmann::json::parse(*text));
    return out;
  }
  std::vector<std::string> request_types() {
    std::vector<std::string> types;
    for (const auto& r : requests()) types.push_back(r["type"]);
    return types;
  }

  RuntimeStatus runtime() { return **lock_state(state_->runtime); }
  nlohmann::json runtime_value() { return nlohmann::json::parse(json::to_json(runtime())); }
  template <class F>
  void set_runtime(F change) {
    change(**lock_state(state_->runtime));
  }
  ActiveJobRecord record() { return **lock_state(state_->engine_handles.active_job); }

  // A media row and a job for it in the given status.
  void add_job(const std::string& id, const std::string& status,
               const nlohmann::json& request = nlohmann::json::object()) {
    auto store = lock_state(state_->database);
    const std::string media = "media-" + id;
    ASSERT_TRUE(insert_media(**store, media, (home_.root() / (id + ".png")).string(), id + ".png",
                             "image"));
    ASSERT_TRUE(insert_queued_job(**store, id, media, request.dump()));
    if (status != "queued") {
      ASSERT_TRUE(set_job_status(**store, id, *job_status_from_text(status)));
    }
  }
  std::optional<Job> job(const std::string& id) {
    auto store = lock_state(state_->database);
    auto jobs = list_jobs(**store);
    EXPECT_TRUE(jobs.has_value());
    for (const auto& j : *jobs)
      if (j.id == id) return j;
    return std::nullopt;
  }
  // Makes `id` the engine's current work, as the queue runner or (for an id that begins with
  // "benchmark-", as the benchmark start names its runs) the benchmark start would.
  void make_current(const std::string& id) {
    auto record = lock_state(state_->engine_handles.active_job);
    (**record).job_id = id;
    (**record).benchmark = id.starts_with("benchmark-");
    set_runtime([&](RuntimeStatus& r) { r.active_job_id = id; });
  }

  // What the application handle recorded since the last mark().
  void mark() { since_ = app_.records().size(); }
  std::vector<nlohmann::json> recorded() {
    auto all = app_.records();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(since_, all.size())), all.end()};
  }
  // The forwarded message types, in order.
  std::vector<std::string> forwarded() {
    std::vector<std::string> types;
    for (const auto& r : recorded())
      if (r.value("event", "") == "worker-message") types.push_back(r["payload"]["type"]);
    return types;
  }
  int count(const std::string& event) {
    int n = 0;
    for (const auto& r : recorded()) n += r.value("event", "") == event ? 1 : 0;
    return n;
  }
  std::vector<nlohmann::json> notifications() {
    std::vector<nlohmann::json> out;
    for (const auto& r : recorded())
      if (r.contains("notify")) out.push_back(r["notify"]);
    return out;
  }

  TempHome home_;
  RecordingApp app_;
  std::size_t since_ = 0;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RequestChannel> channel_;
};

// Every key of `expected` has that value in `actual`.
inline ::testing::AssertionResult has_fields(const nlohmann::json& actual,
                                             const nlohmann::json& expected) {
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key)) return ::testing::AssertionFailure() << "no field " << key;
    if (actual[key] != value)
      return ::testing::AssertionFailure()
             << key << " is " << actual[key].dump() << ", expected " << value.dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brivane::testing
