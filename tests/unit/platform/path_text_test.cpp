#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace brivane::platform {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(PathTextTest, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The decoding itself is tested in base; this checks that a path's own bytes are read.
  const Case cases[] = {
      {"valid multi-byte", "/caf\xC3\xA9/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"lone continuation byte", "/a\x80z", "/a" FFFD "z"},
      {"truncated sequence at the end", "/a\xE2\x82", "/a" FFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_to_text(std::filesystem::path(c.bytes)), c.text);
  }
}

}  // namespace
}  // namespace brivane::platform
