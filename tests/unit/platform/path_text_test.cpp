#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace brivane::platform {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(PathTextTest, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "/home/user/a b.png", "/home/user/a b.png"},
      {"valid multi-byte", "/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80",
       "/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" FFFD "z"},
      {"two continuation bytes", "\x80\xBF", FFFD FFFD},
      {"truncated three-byte sequence at the end", "a\xE2\x82", "a" FFFD},
      {"truncated four-byte sequence before ascii", "\xF0\x9F\x98z", FFFD "z"},
      {"truncated sequence before another lead byte", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
      {"overlong two-byte slash", "\xC0\xAF", FFFD FFFD},
      {"overlong three-byte form", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
      {"surrogate encoding", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"above U+10FFFF after F4", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"bytes above F4", "\xF5\xF8\xFE\xFF", FFFD FFFD FFFD FFFD},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_to_text(std::filesystem::path(c.bytes)), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace brivane::platform
