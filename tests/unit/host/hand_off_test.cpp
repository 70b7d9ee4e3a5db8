#include "host/hand_off.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "host/launch_options.h"

namespace brivane {
namespace {

// Each copy of a request that reaches the running instance, and whether the later start sent
// its "go" on it: the request is applied at the first "go" of its identifier and never again.
TEST(HandOffLedgerTest, AppliesEachIdentifierOnce) {
  struct Step {
    const char* id;
    bool go;           // false: the copy's connection ended before its "go"
    bool known;        // answered "taken" on arrival
    bool applied_now;  // the "go" applied it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one copy", {{"a", true, false, true}}},
      {"a copy after it was applied is answered at once",
       {{"a", true, false, true}, {"a", true, true, false}}},
      {"a copy whose sender gave up is not applied", {{"a", false, false, false}}},
      {"the copy that follows a broken one is applied once",
       {{"a", false, false, false}, {"a", true, false, true}, {"a", true, true, false}}},
      {"two requests are two", {{"a", true, false, true}, {"b", true, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOffLedger ledger;
    for (const auto& step : c.steps) {
      EXPECT_EQ(ledger.applied(step.id), step.known) << step.id;
      if (step.known || !step.go) continue;
      EXPECT_EQ(ledger.commit(step.id), step.applied_now) << step.id;
    }
  }
}

TEST(HandOffLedgerTest, TwoCopiesHeldAtOnceApplyOnce) {
  // Both arrived before either "go": both are held, the first "go" applies, the second not.
  HandOffLedger ledger;
  EXPECT_FALSE(ledger.applied("a"));
  EXPECT_FALSE(ledger.applied("a"));
  EXPECT_TRUE(ledger.commit("a"));
  EXPECT_FALSE(ledger.commit("a"));
}

TEST(HandOffLedgerTest, RemembersTheLatestIdentifiers) {
  HandOffLedger ledger;
  ASSERT_TRUE(ledger.commit("first"));
  for (std::size_t i = 1; i < HandOffLedger::kRemembered; ++i)
    ASSERT_TRUE(ledger.commit(std::to_string(i)));
  EXPECT_TRUE(ledger.applied("first"));
  ASSERT_TRUE(ledger.commit("one more"));
  EXPECT_FALSE(ledger.applied("first"));
  EXPECT_TRUE(ledger.applied("1"));
  EXPECT_TRUE(ledger.applied("one more"));
}

TEST(HandOffRequestTest, ReadsOnlyWellFormedRequests) {
  struct Case {
    const char* line;
    bool ok;
  };
  const std::string long_id(kMaxHandOffIdBytes + 1, 'x');
  const std::string longest_id(kMaxHandOffIdBytes, 'x');
  const std::string with_long = R"({"id":")" + long_id + R"(","args":[],"cwd":"/"})";
  const std::string with_longest = R"({"id":")" + longest_id + R"(","args":[],"cwd":"/"})";
  const Case cases[] = {
      {R"({"id":"r1","args":["/bin/x","a.png"],"cwd":"/home"})", true},
      {R"({"id":"r1","args":[],"cwd":""})", true},
      {with_longest.c_str(), true},
      {with_long.c_str(), false},
      {R"({"args":["/bin/x"],"cwd":"/home"})", false},
      {R"({"id":"","args":["/bin/x"],"cwd":"/home"})", false},
      {R"({"id":7,"args":["/bin/x"],"cwd":"/home"})", false},
      {R"({"id":"r1","args":["/bin/x",2],"cwd":"/home"})", false},
      {R"({"id":"r1","args":"a.png","cwd":"/home"})", false},
      {R"({"id":"r1","args":[]})", false},
      {R"(["r1",[],"/"])", false},
      {"{\"id\":\"r1\",\"args\":[\"caf\xe9.png\"],\"cwd\":\"/\"}", false},  // not UTF-8
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_hand_off_request(c.line).has_value(), c.ok);
  }
}

// What a later start sends is read back as the running instance reads it, and queues the intent
// that a first start of the same command line queues, bytes that are not UTF-8 included.
TEST(HandOffRequestTest, CarriesTheCommandLineAsTheFirstStartReadsIt) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"/opt/brivane-zudu", "--auto-start", "caf\xe9.png"},
      {"/opt/brivane-zudu", "--recipe", "Ni\xffght", "/abs/\xc3(x.png"},
      {"/opt/brivane-zudu", "--", "-platform", "x\xe2\x82.png"},
      {"/opt/brivane-zudu", "--preset", "BEST", "plain.png", "\xf0\x9f\x98\x80.png"},
      {"/opt/brivane-zudu"},
  };
  for (const std::string cwd : {"/home/u", "/home/\xe9t\xe9"}) {
    for (const auto& args : command_lines) {
      SCOPED_TRACE(args.back() + " in " + cwd);
      // A first start reads its working folder as text, with U+FFFD where it is not.
      const std::string cwd_text = utf8_lossy(cwd);
      const HandOffRequest sent{"id-1", args, cwd_text};
      auto read = read_hand_off_request(hand_off_request_line(sent));
      ASSERT_TRUE(read.has_value()) << hand_off_request_line(sent);
      EXPECT_EQ(read->id, "id-1");
      EXPECT_EQ(launch_options_from_list(read->args, read->cwd).intent,
                launch_options_from_list(args, cwd_text).intent);
    }
  }
  auto read = read_hand_off_request(hand_off_request_line({"id", {"p", "caf\xe9.png"}, "/"}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->args, (std::vector<std::string>{"p", "caf\xef\xbf\xbd.png"}));
}

}  // namespace
}  // namespace brivane
