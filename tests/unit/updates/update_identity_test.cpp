/*
 * Checks the build's update identity, the rules for target names and engine ids, and the reading
 * of the channel file. Most cases sit in tables of inputs and expected results, and only the
 * channel test touches the disk, in a temporary folder.
 */
#include "updates/update_identity.h"

#include <string>

#include <gtest/gtest.h>

#include "updates_test_support.h"

namespace brivane {
namespace {

using testing::TempDir;
using testing::write_bytes;

TEST(UpdateIdentity, TheShippedBuildIsUnconfiguredAndNamesTheLinuxTarget) {
  const UpdateBuildIdentity identity = update_build_identity();
  EXPECT_FALSE(is_configured(identity));
  EXPECT_EQ(identity.kind, "native");
  EXPECT_EQ(update_target(identity), "linux-x86_64--native");
  EXPECT_TRUE(identity.feed_url.starts_with("https://"));
  EXPECT_TRUE(identity.count_url.starts_with("https://"));
}

TEST(UpdateIdentity, TargetJoinsItsPiecesAsTheyStand) {
  struct Case {
    std::string_view platform;
    std::string backend;
    std::string kind;
    std::string target;
  };
  // An empty piece keeps its dash: "linux" with no backend and kind "native" gives
  // linux-x86_64--native, with two dashes in a row. Spaces pass through unchanged.
  const Case cases[] = {
      {"windows", "", "native", "windows-x86_64--native"},
      {"windows", "cuda", "native", "windows-x86_64-cuda-native"},
      {"linux", "cuda", "native", "linux-x86_64-cuda-native"},
      {"linux", "a b", "", "linux-x86_64-a b-"},
  };
  for (const auto& c : cases) {
    UpdateBuildIdentity identity;
    identity.backend = c.backend;
    identity.kind = c.kind;
    EXPECT_EQ(update_target(c.platform, identity), c.target);
  }
}

TEST(UpdateIdentity, ConfiguredNeedsKeyBackendAndEngine) {
  // The second and the last member are empty and the identity still counts as configured, so
  // neither is required.
  UpdateBuildIdentity full{"a2V5", "", "cuda", "engine-1", "native", ""};
  EXPECT_TRUE(is_configured(full));
  for (auto member : {&UpdateBuildIdentity::public_key, &UpdateBuildIdentity::backend,
                      &UpdateBuildIdentity::engine_id}) {
    // Starts from the full identity each time, so exactly one member is missing per round.
    UpdateBuildIdentity lacking = full;
    lacking.*member = "";
    EXPECT_FALSE(is_configured(lacking));
  }
}

TEST(UpdateIdentity, EngineIdRule) {
  EXPECT_TRUE(is_valid_engine_id("v2_0-1"));
  EXPECT_TRUE(is_valid_engine_id(std::string(128, 'e')));
  // With the line above this pins the limit: 128 characters pass, 129 do not.
  for (const std::string& bad : {std::string(), std::string(129, 'e'), std::string("v2.0"),
                                 std::string("a b"), std::string("a/b"), std::string("id\n")})
    EXPECT_FALSE(is_valid_engine_id(bad)) << bad;
}

TEST(UpdateIdentity, ChannelFileHoldsExactlyOneBareWord) {
  TempDir dir;
  // No file has been written yet, so this is the answer for a missing one.
  EXPECT_EQ(read_update_channel(dir.path()), "beta");
  struct Case {
    std::string content;
    std::string channel;
  };
  // The content is compared as it stands, without trimming, unquoting or folding case. One
  // trailing newline is enough to turn "stable" into the fallback "beta".
  const Case cases[] = {
      {"stable", "stable"},   {"beta", "beta"},    {"stable\n", "beta"}, {"Stable", "beta"},
      {"\"stable\"", "beta"}, {" stable", "beta"}, {"", "beta"},         {"nightly", "beta"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "update-channel.json", c.content);
    EXPECT_EQ(read_update_channel(dir.path()), c.channel) << c.content;
  }
}

}  // namespace
}  // namespace brivane
