#include "updates/update_check.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/https_server.h"
#include "fakes/recording_app.h"
#include "host/version.h"
#include "platform/http_client.h"
#include "updates/update_count.h"
#include "updates/update_feed.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Fault;
using testing::read_bytes;
using testing::write_bytes;

const std::string kTarget = "linux-x86_64-cuda-native";
const std::string kFeedPath = "/brivane/updates/beta.json";
const std::string kCountPath = "/ping/update-check";
const std::string kCountQuery =
    kCountPath + "?v=" BRIVANE_VERSION "&t=linux-x86_64-cuda-native&c=beta";

Json file_object(const std::string& name, std::uint64_t size) {
  return {{"name", name},
          {"url", "https://example.invalid/" + name},
          {"size", size},
          {"sha256", std::string(64, 'c')},
          {"signature", "c2ln"}};
}

Json contract(const std::string& engine_id = "eng-1") {
  return {{"channel", "beta"},      {"backend", "cuda"},
          {"kind", "native"},       {"protocol", 1},
          {"engine_id", engine_id}, {"size", 1000},
          {"unpacked_size", 5000},  {"sha256", std::string(64, 'a')}};
}

Json feed(const std::string& version, Json entry) {
  Json doc = {{"version", version},
              {"notes", "Faster tiles."},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"windows-x86_64-cuda-native",
                 {{"url", "https://example.invalid/w"}, {"signature", "d2lu"}}}}}};
  if (!entry.is_null()) doc["platforms"][kTarget] = std::move(entry);
  return doc;
}

Json entry_with(Json brivane) {
  Json entry = {{"url", "https://example.invalid/app.update"}, {"signature", "c2ln"}};
  if (!brivane.is_null()) entry["brivane"] = std::move(brivane);
  return entry;
}

class UpdateCheckTest : public ::testing::Test {
 public:
  UpdateCheckTest() {
    auto created = create_app_state();
    EXPECT_TRUE(created.has_value()) << format_app_error(created.error());
    if (created) state_ = *created;
    seams_.identity = {"a2V5",   server_.url("/brivane/updates//"),
                       "cuda",   "eng-1",
                       "native", server_.url(kCountPath)};
    seams_.extra_ca_file = server_.ca_file();
    seams_.start_detached = [this](std::function<void()> task) {
      started_.push_back(std::move(task));
    };
  }

  Result<UpdateStatus> check(const std::string& channel = "beta") {
    return check_update(*state_, app_, channel, seams_);
  }
  std::string check_text(const std::string& channel = "beta") {
    auto status = check(channel);
    return status ? update_status_json(*status) : format_app_error(status.error());
  }
  void serve_feed(const Json& doc) { server_.serve(kFeedPath, doc.dump()); }
  std::vector<Json> statuses() const {
    std::vector<Json> out;
    for (const auto& r : app_.records())
      if (r.value("event", "") == "update-status") out.push_back(r["payload"]);
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(s["stage"]);
    return out;
  }
  bool pending() { return lock_state(state_->update_state.pending_update).value()->has_value(); }
  void hold_pending() {
    PendingUpdate earlier;
    earlier.update.version = "0.2.0";
    **lock_state(state_->update_state.pending_update) = std::move(earlier);
  }
  fs::path channel_file() const { return state_->paths.data_dir / "update-channel.json"; }
  // Runs the counts the checks started, as their detached threads would.
  void run_counts() {
    for (auto& task : started_) task();
    started_.clear();
  }
  std::size_t count_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(kCountPath)) ++n;
    return n;
  }

  testing::TempHome home_;
  testing::HttpsServer server_;
  testing::RecordingApp app_;
  std::shared_ptr<AppState> state_;
  UpdateSeams seams_;
  std::vector<std::function<void()>> started_;
};

TEST(UpdateFeed, EndpointKeepsOneSlashBeforeTheChannel) {
  struct Case {
    std::string base;
    std::string channel;
    std::string endpoint;
  };
  const Case cases[] = {
      {"https://u.example/brivane/updates", "beta", "https://u.example/brivane/updates/beta.json"},
      {"https://u.example/brivane/updates/", "stable",
       "https://u.example/brivane/updates/stable.json"},
      {"https://u.example/brivane/updates///", "beta",
       "https://u.example/brivane/updates/beta.json"},
      {"https://u.example", "beta", "https://u.example/beta.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_endpoint(c.base, c.channel), c.endpoint);
}

TEST(UpdateFeed, PublicationDates) {
  for (const char* good : {"2026-12-01T10:00:00Z", "2024-02-29t23:59:60.123z",
                           "2026-01-31T00:00:00+05:30", "2026-01-31T00:00:00.5-00:00"})
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  for (const char* bad :
       {"", "2026-12-01", "2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2025-02-29T10:00:00Z",
        "2026-13-01T10:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00.Z",
        "2026-12-01T10:00:00+0530", "2026-12-01T10:00:00Z ", "26-12-01T10:00:00Z"})
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(UpdateFeed, AnswersThatAreNotAFeed) {
  FeedRequest request;
  request.endpoint = "https://u.example/beta.json";
  request.target = kTarget;
  request.current_version = "0.3.0-beta";
  struct Case {
    long status;
    std::string body;
    std::string outcome;  // "none", "release" or the error's text
  };
  const std::string newer = feed("0.4.0", entry_with(contract())).dump();
  const Case cases[] = {
      {204, "", "none"},
      {200, newer, "release"},
      {203, newer, "release"},
      {404, "", "Could not fetch a valid release JSON from the remote"},
      {500, newer, "Could not fetch a valid release JSON from the remote"},
      {302, "", "Could not fetch a valid release JSON from the remote"},
      {200, R"({"name":"0.4.0","url":"https://u.example/a","signature":"s"})", "release"},
      {200, R"({"version":"0.3.0-beta","platforms":{}})", "none"},
      {200, R"({"version":"0.3.0-beta+7","platforms":{}})",
       "the platform `linux-x86_64-cuda-native` was not found in the response `platforms` object"},
      {200, R"({"version":"0.2.0","name":"9.0.0","platforms":{}})", "none"},
      {200, "not json", "The update feed's answer is not valid JSON: "},
      {200, "[1]", "The update feed's answer is not a release"},
      {200, R"({"platforms":{}})", "The update feed's release has no version text"},
      {200, R"({"version":"v0.4.0","platforms":{}})",
       "The update feed's release version is not a semantic version: unexpected character 'v' "
       "while parsing major version number"},
      {200, R"({"version":"0.4.0","pub_date":"yesterday","platforms":{}})",
       "The update feed's release date is not an RFC 3339 date-time: \"yesterday\""},
      {200, R"({"version":"0.4.0","notes":7,"platforms":{}})",
       "The update feed's release notes are not text"},
      {200, R"({"version":"0.4.0","platforms":{"x":{"url":"https://u.example/a"}}})",
       "The update feed's platform entry `x` lacks a package address or signature"},
      {200, R"({"version":"0.4.0"})", "The update feed's release names no package"},
  };
  for (const auto& c : cases) {
    auto read = read_feed_answer(c.status, c.body, request);
    std::string outcome = !read               ? format_app_error(read.error())
                          : read->has_value() ? "release"
                                              : "none";
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.status << " " << c.body;
    }
  }
  auto release = read_feed_answer(200, newer, request).value();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->version, "0.4.0");
  EXPECT_EQ(release->notes, "Faster tiles.");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->package_url, "https://example.invalid/app.update");
  EXPECT_EQ(release->package_signature, "c2ln");
  EXPECT_EQ(release->target, kTarget);
  EXPECT_EQ(release->installer_args, std::vector<std::string>{"/BRIVANE_ENGINE_MANAGED=1"});
  EXPECT_EQ(release->document["platforms"][kTarget]["brivane"]["engine_id"], "eng-1");
}

TEST_F(UpdateCheckTest, ANewerReleaseBecomesThePendingUpdate) {
  Json with_engine = contract("eng-2");
  with_engine["engine"] = {{"id", "eng-2"},
                           {"manifest", file_object("manifest.json", 10)},
                           {"parts", {file_object("p0", 100), file_object("p1", 200)}}};
  serve_feed(feed("0.4.0", entry_with(with_engine)));
  auto status = check();
  ASSERT_TRUE(status.has_value()) << format_app_error(status.error());
  EXPECT_EQ(update_status_json(*status),
            R"({"configured":true,"managed_by_store":false,"channel":"beta",)"
            R"("target":"linux-x86_64-cuda-native","stage":"available","version":"0.4.0",)"
            R"("notes":"Faster tiles.","size":1310,"downloaded":0,)"
            R"("message":"A compatible signed update is available.","settings_recovery":false})");
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(app_.lines().back(),
            R"({"event":"update-status","payload":)" + update_status_json(*status) + "}");
  {
    auto held = lock_state(state_->update_state.pending_update).value();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->release.engine_id, "eng-2");
    EXPECT_EQ((*held)->identity, seams_.identity);
    EXPECT_EQ((*held)->update.package_url, "https://example.invalid/app.update");
  }
  EXPECT_EQ(read_bytes(channel_file()), "beta");
  EXPECT_FALSE(state_->update_state.update_busy);
  const auto request = server_.requests().front();
  EXPECT_EQ(request.path, kFeedPath);  // one slash, whatever the base ended with
  EXPECT_EQ(request.accept, "application/json");
}

// Each case starts from an earlier pending update and the channel file holding "stable".
TEST_F(UpdateCheckTest, FeedOutcomes) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckTest&)> arrange;
    std::string stage;
    std::string message;
    bool pending_after;
    bool channel_written;
    bool counted;
  };
  const std::string not_found =
      "the platform `linux-x86_64-cuda-native` was not found in the response `platforms` object";
  const Case cases[] = {
      {"feed 404", [](UpdateCheckTest&) {}, "error",
       "Could not fetch a valid release JSON from the remote", true, false, false},
      {"no content",
       [](UpdateCheckTest& t) { t.server_.push_fault(kFeedPath, Fault::answer(204)); }, "current",
       "No newer compatible release is available in this channel.", false, true, true},
      {"equal version",
       [](UpdateCheckTest& t) { t.serve_feed(feed("0.3.0-beta", entry_with(contract()))); },
       "current", "No newer compatible release is available in this channel.", false, true, true},
      {"older version", [](UpdateCheckTest& t) { t.serve_feed(feed("0.2.9", nullptr)); }, "current",
       "No newer compatible release is available in this channel.", false, true, true},
      {"missing platform", [](UpdateCheckTest& t) { t.serve_feed(feed("0.4.0", nullptr)); },
       "error", not_found, true, false, false},
      {"missing contract",
       [](UpdateCheckTest& t) { t.serve_feed(feed("0.4.0", entry_with(nullptr))); }, "error",
       "invalid JSON: invalid type: null, expected struct ReleaseContract", false, false, true},
      // A name that the download would cut short at the NUL, deleting the completed package.
      {"engine part named with a NUL",
       [](UpdateCheckTest& t) {
         Json c = contract("eng-2");
         c["engine"] = {{"id", "eng-2"},
                        {"manifest", file_object("manifest.json", 10)},
                        {"parts", {file_object(std::string("application.update\0x", 20), 100)}}};
         t.serve_feed(feed("0.4.0", entry_with(c)));
       },
       "error", "Unsafe update filename", false, false, true},
      {"contract for another backend",
       [](UpdateCheckTest& t) {
         Json c = contract();
         c["backend"] = "rocm";
         t.serve_feed(feed("0.4.0", entry_with(c)));
       },
       "error", "This release does not match the installed backend, channel or worker protocol",
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold_pending();
    write_bytes(channel_file(), "stable");
    const std::size_t events_before = statuses().size();
    c.arrange(*this);
    const std::string answer = check_text();
    const auto published = statuses();
    ASSERT_EQ(published.size(), events_before + 2);
    EXPECT_EQ(published[events_before]["stage"], "checking");
    EXPECT_EQ(published.back()["stage"], c.stage);
    EXPECT_EQ(published.back()["message"], c.message);
    if (c.stage == "error") {
      EXPECT_EQ(answer, c.message);
    }
    EXPECT_EQ(pending(), c.pending_after);
    EXPECT_EQ(read_bytes(channel_file()), c.channel_written ? "beta" : "stable");
    EXPECT_EQ(started_.size(), c.counted ? 1u : 0u);
    EXPECT_FALSE(state_->update_state.update_busy);
    started_.clear();
    server_.serve(kFeedPath, "");
  }
}

TEST_F(UpdateCheckTest, AChannelFileThatCannotBeWrittenKeepsTheRelease) {
  serve_feed(feed("0.4.0", entry_with(contract())));
  fs::create_directories(channel_file() / "blocked");
  const std::string answer = check_text();
  EXPECT_TRUE(answer.starts_with("I/O error: ")) << answer;
  const Json last = statuses().back();
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["message"], answer);
  EXPECT_EQ(last["version"], "0.4.0");
  EXPECT_EQ(last["size"], 1000);
  EXPECT_TRUE(pending());
}

TEST_F(UpdateCheckTest, RefusalsPublishNothingAndFreeTheFlag) {
  struct Case {
    const char* name;
    std::string channel;
    std::function<void(UpdateCheckTest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"capital channel", "Beta", [](UpdateCheckTest&) {}, "Unknown update channel"},
      {"blank before channel", " beta", [](UpdateCheckTest&) {}, "Unknown update channel"},
      {"unconfigured", "beta", [](UpdateCheckTest& t) { t.seams_.identity.engine_id = ""; },
       "Signed updates have not been configured for this build"},
      {"downloaded update held", "beta",
       [](UpdateCheckTest& t) {
         **lock_state(t.state_->update_state.downloaded_update) = updates_folder(*t.state_);
       },
       "Discard the downloaded update before changing channels"},
      {"store package", "beta",
       [](UpdateCheckTest& t) {
         t.seams_.package_name = [] { return std::optional<std::string>("Brivane_1_x64__p"); };
       },
       "This installation receives app and engine updates through Microsoft Store."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateSeams saved = seams_;
    c.arrange(*this);
    EXPECT_EQ(check_text(c.channel), c.message);
    EXPECT_TRUE(app_.records().empty());
    EXPECT_FALSE(state_->update_state.update_busy);
    seams_ = saved;
    **lock_state(state_->update_state.downloaded_update) = std::nullopt;
  }
  state_->update_state.update_busy = true;
  EXPECT_EQ(check_text(), "An update operation is already running");
  EXPECT_TRUE(state_->update_state.update_busy);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckTest, HttpsOnlyAlsoAfterARedirect) {
  const std::string insecure =
      "The configured updater endpoint must use a secure protocol like `https`.";
  seams_.identity.feed_url = server_.plain_url("/brivane/updates");
  EXPECT_EQ(check_text(), insecure);
  EXPECT_EQ(statuses().back()["stage"], "error");
  seams_.identity.feed_url = "not a url";
  EXPECT_TRUE(check_text().starts_with("Invalid update URL: "));

  seams_.identity.feed_url = server_.url("/brivane/updates");
  server_.redirect(kFeedPath, server_.plain_url("/feed.json"));
  EXPECT_EQ(check_text(), "The update feed redirected to an address that is not https");
  EXPECT_EQ(server_.plain_connections(), 0u);
  std::string with_credentials = server_.url("/moved/beta.json");
  with_credentials.insert(with_credentials.find("//") + 2, "user:secret@");
  server_.redirect(kFeedPath, with_credentials);
  EXPECT_EQ(check_text(), "The update feed redirected to an address with credentials");
  EXPECT_EQ(server_.count_requests("/moved/beta.json"), 0u);
  // A scheme-relative target keeps https but can name credentials too.
  server_.redirect(kFeedPath, with_credentials.substr(with_credentials.find("//")));
  EXPECT_EQ(check_text(), "The update feed redirected to an address with credentials");
  EXPECT_EQ(server_.count_requests("/moved/beta.json"), 0u);

  // An https redirect is followed.
  server_.redirect(kFeedPath, server_.url("/moved/beta.json"));
  server_.serve("/moved/beta.json", feed("0.3.0-beta", nullptr).dump());
  EXPECT_EQ(statuses().size(), 10u);
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(statuses().back()["stage"], "current");
  EXPECT_EQ(started_.size(), 1u);
}

// A server that accepts and then says nothing ends the request at its time-out (shortened here).
TEST_F(UpdateCheckTest, SilentServersEndAtTheTimeOut) {
  Fault silent;
  silent.stall_before_head = true;
  server_.push_fault(kFeedPath, silent);
  FeedRequest request;
  request.endpoint = server_.url(kFeedPath);
  request.target = kTarget;
  request.current_version = "0.3.0-beta";
  request.timeout = std::chrono::milliseconds(300);
  request.extra_ca_file = server_.ca_file();
  auto answer = fetch_update_feed(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().text().starts_with("Could not reach the update feed: "))
      << answer.error().text();

  // Returning at all is the point: the count never waits longer than its bound.
  server_.push_fault(kCountQuery, silent);
  send_update_count_request(server_.url(kCountQuery), server_.ca_file(), nullptr,
                            std::chrono::milliseconds(300));
}

// The program's closing ends a request that waits on a silent server long before its
// time-out, and one that starts afterwards before it connects.
TEST_F(UpdateCheckTest, TheClosingStopsFeedAndCountRequests) {
  struct Case {
    const char* name;
    std::string path;
    std::function<std::optional<std::string>(std::shared_ptr<std::atomic<bool>>)> request;
  };
  const std::vector<Case> cases = {
      {"feed", kFeedPath,
       [&](std::shared_ptr<std::atomic<bool>> stop) -> std::optional<std::string> {
         FeedRequest request;
         request.endpoint = server_.url(kFeedPath);
         request.target = kTarget;
         request.current_version = "0.3.0-beta";
         request.extra_ca_file = server_.ca_file();
         request.stop = std::move(stop);
         auto answer = fetch_update_feed(request);
         if (answer) return std::nullopt;
         return answer.error().text();
       }},
      {"count", kCountQuery,
       [&](std::shared_ptr<std::atomic<bool>> stop) -> std::optional<std::string> {
         send_update_count_request(server_.url(kCountQuery), server_.ca_file(), std::move(stop),
                                   std::chrono::seconds(60));
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault silent;
    silent.stall_before_head = true;
    server_.push_fault(c.path, silent);
    const std::size_t before = server_.count_requests(c.path);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> error;
    std::atomic<bool> ended{false};
    std::thread request([&] {
      error = c.request(stop);
      ended = true;
    });
    // Stopped only once the server holds the request unanswered.
    const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.count_requests(c.path) == before && std::chrono::steady_clock::now() < seen_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_.count_requests(c.path), before + 1);
    const auto stopped_at = std::chrono::steady_clock::now();
    stop->store(true);
    // Far below the 30 s and 60 s the requests would otherwise take.
    const auto ended_by = stopped_at + std::chrono::seconds(15);
    while (!ended && std::chrono::steady_clock::now() < ended_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
    request.join();
    if (c.path == kFeedPath) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error,
                "Could not reach the update feed: " + std::string(platform::kRequestStopped));
    }

    // A request after the closing never reaches the server.
    const std::size_t after = server_.count_requests(c.path);
    (void)c.request(stop);
    EXPECT_EQ(server_.count_requests(c.path), after);
  }
}

TEST(UpdateCount, AddressOnlyForValuesWithinTheRule) {
  const std::string endpoint = "https://count.example/ping/update-check";
  EXPECT_EQ(update_count_address(endpoint, "0.3.0-beta", "linux-x86_64--native", "beta"),
            endpoint + "?v=0.3.0-beta&t=linux-x86_64--native&c=beta");
  EXPECT_EQ(update_count_address(endpoint, "1.0.0+build.7", "t", "stable"),
            endpoint + "?v=1.0.0%2Bbuild.7&t=t&c=stable");
  struct Case {
    std::string endpoint, version, target, channel;
  };
  const Case refused[] = {
      {endpoint, "0.3.0-beta", "t", std::string(81, 'c')},
      {endpoint, "0.3.0-beta", "t", "be ta"},
      {endpoint, "0.3.0-beta", "t", "beta/x"},
      {endpoint, "0.3.0-beta", "linux-x86_64-a b-native", "beta"},
      {endpoint, "", "t", "beta"},
      {"http://count.example/ping/update-check", "0.3.0-beta", "t", "beta"},
      {"count.example/ping", "0.3.0-beta", "t", "beta"},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(update_count_address(c.endpoint, c.version, c.target, c.channel).has_value())
        << c.endpoint << " " << c.target << " " << c.channel;
  EXPECT_TRUE(update_count_address(endpoint, "0.3.0-beta", "t", std::string(80, 'c')));
}

TEST_F(UpdateCheckTest, CountIsSentAfterTheFeedAnsweredUnlessSomethingForbidsIt) {
  server_.push_fault(kFeedPath, Fault::answer(204));
  ASSERT_TRUE(check().has_value());
  ASSERT_EQ(started_.size(), 1u);
  // Nothing is sent until the detached task runs.
  EXPECT_EQ(count_requests(), 0u);
  run_counts();
  ASSERT_EQ(count_requests(), 1u);
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.path, kCountQuery);
  EXPECT_EQ(sent.user_agent, "Brivane/" BRIVANE_VERSION);

  // A redirect is an answer like any other.
  server_.push_fault(kFeedPath, Fault::answer(204));
  server_.push_fault(kCountQuery, Fault::answer(302, server_.url("/elsewhere")));
  ASSERT_TRUE(check().has_value());
  run_counts();
  EXPECT_EQ(count_requests(), 2u);
  EXPECT_EQ(server_.count_requests("/elsewhere"), 0u);

  // The setting off.
  lock_state(state_->settings).value()->anonymous_update_count = false;
  server_.push_fault(kFeedPath, Fault::answer(204));
  ASSERT_TRUE(check().has_value());
  EXPECT_TRUE(started_.empty());
  lock_state(state_->settings).value()->anonymous_update_count = true;

  // A target outside the rule.
  seams_.identity.backend = "cu da";
  server_.push_fault(kFeedPath, Fault::answer(204));
  ASSERT_TRUE(check().has_value());
  EXPECT_TRUE(started_.empty());

  // A Store package never counts.
  seams_.package_name = [] { return std::optional<std::string>("Brivane_1_x64__p"); };
  send_update_check_count(*state_, seams_.identity, "beta", seams_);
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace brivane
