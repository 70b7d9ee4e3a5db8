/*
 * Tests the parsing of semantic versions, the exact wording of its refusals, and the two ways of
 * comparing versions. Parsing yields either the five parts or a message that names the part and
 * the offending character. The comparison tests feed parsed versions to compare_versions, which
 * orders build metadata as well, and to compare_precedence, which ignores it.
 */
#include "updates/semver.h"

#include <string>

#include <gtest/gtest.h>

namespace brivane {
namespace {

std::string parse_error(std::string_view text) {
  auto v = parse_semver(text);
  return v ? std::string("(parsed)") : v.error();
}

TEST(SemVer, ParsesTheParts) {
  // A hyphen inside an identifier belongs to it, so x-y stays whole. Leading zeros are kept in
  // build metadata, while 01 is refused in a pre-release.
  auto v = parse_semver("12.0.3-beta.2.x-y+build.007");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  // 2^64-1, the largest number a part can hold.
  auto max = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->major, 18446744073709551615u);
}

TEST(SemVer, RefusalsNameTheProblemAndWhere) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The wording tells how far parsing got: "while parsing" means the part had not begun, "after"
  // that it had and something odd followed. So v1.2.3 fails while parsing major, 1x.2.3 after it.
  // Control characters are shown escaped, and the two bytes of a UTF-8 letter appear as one
  // character.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"1.2x.3", "unexpected character 'x' after minor version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.00", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-$", "unexpected character '$' while parsing pre-release identifier"},
      {"1.2.3-a$", "unexpected character '$' after pre-release identifier"},
      {"1.2.3+b$", "unexpected character '$' after build metadata"},
      {"1.2.3+b+c", "unexpected character '+' after build metadata"},
      {std::string_view("1.2.3\0", 6), "unexpected character '\\0' after patch version number"},
      {"1.2.3\n", "unexpected character '\\n' after patch version number"},
      {"1.2.3'", "unexpected character '\\'' after patch version number"},
      {"1.2.3\x01", "unexpected character '\\u{1}' after patch version number"},
      {"1.2.3\xC3\xA9", "unexpected character '\xC3\xA9' after patch version number"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // One more than the largest number must be refused, not wrapped to 0. Only the start of the
  // message is pinned.
  EXPECT_TRUE(parse_error("18446744073709551616.0.0").starts_with("value of major version number "))
      << parse_error("18446744073709551616.0.0");
}

// Each row is in ascending order; neighbours compare as `order` says.
TEST(SemVer, PrecedenceWithBuildMetadataAsTieBreak) {
  // Numeric identifiers compare as numbers, so beta.2 is below beta.11, and they come before
  // words, so alpha.1 is below alpha.beta. A longer list wins when its start is equal, and a
  // pre-release is below its release.
  const char* ascending[] = {
      "0.3.0-alpha",  "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta",
      "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1",       "0.3.0",
      "0.3.0+1",      "0.3.0+1.0",     "0.3.0+2",          "0.3.0+10",
      "0.3.0+a",      "0.3.1",         "0.10.0",           "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_semver(ascending[i]);
    auto higher = parse_semver(ascending[i + 1]);
    // Stops the test before an empty result would be dereferenced.
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater);
  }
  auto plain = parse_semver("1.0.0-beta");
  auto built = parse_semver("1.0.0-beta+7");
  // Precedence treats the two as equal; only the full order puts the version without build
  // metadata first.
  EXPECT_EQ(compare_precedence(*plain, *built), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(*plain, *built), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(*built, *parse_semver("1.0.0-beta+7")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace brivane
