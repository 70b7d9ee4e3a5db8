#include "engine/engine_check.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "host/version.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

using std::chrono::seconds;
using testing::ScopedEnv;

std::string excerpt_of(const std::vector<std::string>& chunks) {
  StderrExcerpt excerpt(5);
  for (const auto& chunk : chunks) excerpt.feed(chunk);
  return excerpt.excerpt();
}

TEST(StderrExcerptTest, KeepsOnlyTheTrimmedTail) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string excerpt;
  };
  const Case cases[] = {
      {"short text trimmed", {"  \n ab c \n"}, "ab c"},
      {"only white space", {" \t\n\u3000 "}, ""},
      {"nothing", {}, ""},
      {"last five characters", {"0123456789"}, "56789"},
      {"characters, not bytes",
       {"x\u00e9\u00e9\u00e9\u00e9\u00e9"},
       "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"a character split across reads", {"ab\xc3", "\xa9", "cd"}, "ab\u00e9cd"},
      {"inner white space counts", {"abc", "   ", "d"}, "c   d"},
      {"a long white tail after the text", {"tail-", std::string(100000, ' ') + "\n"}, "tail-"},
      {"unicode white space trimmed", {"\u00a0ok\u2028"}, "ok"},
      {"invalid UTF-8 anywhere quotes nothing", {"good", "\xff", "more"}, ""},
      {"a character cut short at the end", {"ab\xe2\x82"}, ""},
      {"an encoded surrogate is not UTF-8", {"\xed\xa0\x80"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt_of(c.chunks), c.excerpt);
  }
  // Memory stays bounded whatever the stream's length.
  StderrExcerpt big;
  for (int i = 0; i < 200; ++i) big.feed(std::string(64 * 1024, 'a' + i % 26));
  EXPECT_EQ(big.excerpt().size(), kStderrExcerptChars);
  EXPECT_EQ(with_stderr_excerpt("failed", ""), "failed");
  EXPECT_EQ(with_stderr_excerpt("failed", "boom"), "failed. Engine stderr: boom");
}

TEST(EngineCheckRulesTest, StopAllowanceAndCompatibility) {
  const std::pair<int, int> allowances[] = {
      {30, 15}, {60, 15}, {180, 18}, {1800, 120}, {5000, 120}};
  for (auto [timeout, allowance] : allowances)
    EXPECT_EQ(engine_stop_allowance(seconds(timeout)), seconds(allowance)) << timeout;

  EngineInfo info{1, 1, "brivane.pytorch-spandrel", "1", {}, {}, {}};
  EXPECT_EQ(check_engine_compatibility(info), std::nullopt);
  info.protocol_version = 3;
  EXPECT_EQ(check_engine_compatibility(info), std::nullopt);
  info.engine_id += " ";
  EXPECT_EQ(check_engine_compatibility(info),
            "unexpected bundled inference engine identity: brivane.pytorch-spandrel ");
  info.minimum_protocol_version = 2;  // the range is tested before the identity
  EXPECT_EQ(check_engine_compatibility(info),
            "inference protocol mismatch: app 1, engine 2\u20133");
  info.minimum_protocol_version = 0;
  info.protocol_version = 0;
  EXPECT_EQ(check_engine_compatibility(info),
            "inference protocol mismatch: app 1, engine 0\u20130");
}

class EngineCheckTest : public ::testing::Test {
 protected:
  EngineCheckResult check(const std::string& mode, seconds timeout = seconds(30),
                          seconds allowance = seconds(15)) {
    ScopedEnv env("BRIVANE_FAKE_ENGINE_MODE", mode);
    ScopedEnv log("BRIVANE_FAKE_ENGINE_LOG", log_path().string());
    return check_engine_executable(testing::fake_engine_path(), timeout, allowance);
  }
  std::filesystem::path log_path() const { return home_.root() / "engine.log"; }

  testing::TempHome home_;
};

// A child the engine leaves behind may hold its output and error open for as long as it lives:
// the check still returns once the engine has ended, whether the child stayed in the engine's
// process group (it goes with the engine) or made a session of its own (its pipes are read past
// for a short while only). Without that the check would wait for the child's 600 s.
TEST_F(EngineCheckTest, AChildHoldingTheEnginesOutputDoesNotHoldUpTheCheck) {
  for (const char* mode : {"orphan-child", "orphan-session"}) {
    SCOPED_TRACE(mode);
    auto result = check(mode);
    EXPECT_TRUE(result.has_value()) << result.error();
    for (const auto& line : testing::read_engine_log(log_path()).received)
      if (line.rfind("orphan ", 0) == 0) ::kill(std::stoi(line.substr(7)), SIGKILL);
    std::filesystem::remove(log_path());
  }
}

// The program's close ends the check at whatever stage it is: before the engine answers its
// handshake (it would answer ten minutes late), while an engine that ignores its shutdown request
// is being stopped, or before the check began. The engine is stopped and the check fails with the
// close's text, not the time-out's or the stop allowance's.
TEST_F(EngineCheckTest, TheProgramsCloseEndsTheCheck) {
  struct Case {
    const char* mode;
    // The request the engine has received when the close comes; none: before the check.
    const char* after;
    // Whether the engine reads its input meanwhile (and so logs its shutdown request).
    bool reads;
  };
  const Case cases[] = {
      {"late-handshake", "handshake_request", false},
      {"ignore-shutdown", "shutdown_request", true},
      {"", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv env("BRIVANE_FAKE_ENGINE_MODE", c.mode);
    env.set("BRIVANE_FAKE_ENGINE_LOG", log_path().string());
    env.set("BRIVANE_FAKE_ENGINE_LATE_MS", "600000");
    std::atomic<bool> closing{c.after == nullptr};
    std::thread closer([&] {
      if (c.after == nullptr) return;
      const std::string type = std::string(R"("type":")") + c.after + "\"";
      EXPECT_TRUE(testing::eventually([&] {
        const auto received = testing::read_engine_log(log_path()).received;
        return std::ranges::any_of(
            received, [&](const std::string& line) { return line.ends_with(type + "}"); });
      }));
      closing = true;
    });
    const auto result =
        check_engine_executable(testing::fake_engine_path(), seconds(30), seconds(15), &closing);
    closer.join();
    EXPECT_EQ(result, EngineCheckResult(std::unexpected(std::string(kEngineCheckStopped))));
    const auto log = testing::read_engine_log(log_path());
    ASSERT_EQ(log.starts.size(), 1u);
    // Told to shut down all the same.
    if (c.reads) {
      EXPECT_EQ(log.received.back(), R"({"data":{},"type":"shutdown_request"})");
    }
    std::filesystem::remove(log_path());
  }
}

TEST_F(EngineCheckTest, AWorkingEnginePassesAndIsShutDown) {
  auto result = check("");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->engine_id, "brivane.pytorch-spandrel");
  EXPECT_EQ(result->protocol_version, 1u);
  auto log = testing::read_engine_log(log_path());
  ASSERT_EQ(log.received.size(), 2u);
  EXPECT_EQ(log.received[0],
            R"({"data":{"client_name":"Brivane","client_version":")" BRIVANE_VERSION
            R"(","protocol_version":1},)"
            R"("type":"handshake_request"})");
  EXPECT_EQ(log.received[1], R"({"data":{},"type":"shutdown_request"})");
}

TEST_F(EngineCheckTest, FailureTexts) {
  struct Case {
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {"crash-at-start",
       "the bundled inference engine exited with exit code: 3 before completing the handshake"},
      {"refuse-handshake", "the stand-in engine refuses this handshake"},
      {"incompatible-protocol", "inference protocol mismatch: app 1, engine 2\u20133"},
      {"wrong-identity", "unexpected bundled inference engine identity: brivane.other-engine"},
      {"early-engine-info", "the inference engine answered before receiving a handshake request"},
      {"exit-after-handshake",
       "the bundled inference engine exited with exit code: 3 after the handshake"},
      {"invalid-utf8",
       "could not read the inference engine response: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto result = check(c.mode);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
  }
  // The reader's own wording follows the prefix.
  auto invalid = check("invalid-line");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().rfind("the inference engine sent an invalid JSON response: ", 0), 0u)
      << invalid.error();
}

TEST_F(EngineCheckTest, AnEngineThatAnnouncesItselfTwiceGetsOneHandshake) {
  ASSERT_TRUE(check("ready-twice").has_value());
  auto log = testing::read_engine_log(log_path());
  EXPECT_EQ(
      std::count_if(log.received.begin(), log.received.end(),
                    [](const std::string& l) { return l.find("handshake_request") != l.npos; }),
      1);
}

TEST_F(EngineCheckTest, TimeOutAndStopAllowance) {
  // No answer to the handshake: the time-out decides, and the engine still gets the shutdown
  // request and the end of its input, after which this one leaves.
  auto silent = check("hang", seconds(1));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(),
            "the bundled inference engine did not complete protocol negotiation within 1 seconds");
  EXPECT_EQ(testing::read_engine_log(log_path()).received.back(),
            R"({"data":{},"type":"shutdown_request"})");

  // An engine that will not stop is terminated after the allowance.
  auto stuck = check("ignore-shutdown", seconds(30), seconds(1));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), "the bundled inference engine did not stop within 1 seconds");
}

TEST_F(EngineCheckTest, FailuresQuoteTheEndOfStandardError) {
  auto result = check("stderr-flood,crash-at-start");
  ASSERT_FALSE(result.has_value());
  const std::string prefix =
      "the bundled inference engine exited with exit code: 3 before completing the handshake. "
      "Engine stderr: ";
  ASSERT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
  const std::string excerpt = result.error().substr(prefix.size());
  // The engine wrote 5,000 letters cycling a..z and a line break; the last 2,000 letters remain.
  ASSERT_EQ(excerpt.size(), 2000u);
  std::string expected;
  for (int i = 3000; i < 5000; ++i) expected.push_back(char('a' + i % 26));
  EXPECT_EQ(excerpt, expected);
  // A passing check carries no standard-error text.
  EXPECT_TRUE(check("stderr-flood").has_value());
}

TEST_F(EngineCheckTest, AProgramThatCannotStart) {
  auto result = check_engine_executable(home_.root() / "missing", seconds(30));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("could not start the bundled inference engine at " +
                                     (home_.root() / "missing").string() + ": ",
                                 0),
            0u)
      << result.error();
}

}  // namespace
}  // namespace brivane
