/*
 * Checks SHA-256 digests against known values, caseless digest comparison, the shape and
 * distinctness of generated UUIDs, and the replaceable clock.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace brivane {
namespace {

TEST(Sha256Test, KnownDigestsFromMemory) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, FinishingGivesTheBigEndianStateWords) {
  // FIPS 180-4's two-block example: the closing block must carry the length in bits.
  Sha256 sha;
  // The message is 56 bytes; with the 0x80 marker and the 8-byte length it needs 65, one more than
  // a block holds, so the length falls into a second block.
  sha.update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  const Sha256Digest digest = finish_sha256(std::move(sha));
  EXPECT_EQ(digest[0], 0x24);
  EXPECT_EQ(digest[31], 0xc1);
  EXPECT_EQ(digest_hex(digest), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, DigestsCompareWithoutCase) {
  EXPECT_TRUE(digest_equal("ABCdef01", "abcDEF01"));
  EXPECT_FALSE(digest_equal("abcdef01", "abcdef02"));
  EXPECT_FALSE(digest_equal("abc", "abcd"));
}

TEST(UuidTest, VersionFourLowerCaseAndDistinct) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits, binary 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ClockTest, TestsCanReplaceTheClock) {
  {
    ScopedClock fixed([] { return int64_t{1700000000123}; });
    EXPECT_EQ(unix_millis(), 1700000000123);
  }
  // Leaving the scope restores the real clock, which must already be past the fixed instant for
  // this to hold.
  EXPECT_GT(unix_millis(), 1700000000123);
}

}  // namespace
}  // namespace brivane
