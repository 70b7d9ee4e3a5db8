/*
 * Checks the rules for absolute paths and the refusal of unusable path arguments. The Windows and
 * POSIX rules are separate functions, so both are tested on whichever system runs the tests. The
 * argument check builds on such a rule and names the offending argument in its message.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/path_join.h"

namespace brivane {
namespace {

using namespace std::string_literals;

TEST(PathRules, AbsoluteByEachPlatformsRule) {
  struct Case {
    std::string path;
    bool windows, posix;
  };
  // The two rules overlap only on "//server/share/a.png", which is a share for Windows and starts
  // at the root for POSIX.
  const Case cases[] = {
      {"C:\\Users\\a.png", true, false},
      {"c:/media/a.png", true, false},
      {"C:a.png", false, false},  // drive-relative: resolved against that drive's folder
      {"C:", false, false},
      {"\\\\server\\share\\a.png", true, false},
      {"//server/share/a.png", true, true},
      {"\\\\?\\C:\\a.png", true, false},
      {"\\a.png", false, false},  // rooted, but on whichever drive is current
      {"/home/u/a.png", false, true},
      {"a.png", false, false},
      {"./a.png", false, false},
      {"../a.png", false, false},
      {"~/a.png", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_absolute_windows_path(c.path), c.windows) << c.path;
    EXPECT_EQ(is_absolute_posix_path(c.path), c.posix) << c.path;
  }
}

TEST(PathRules, ARefusedPathNamesItsArgument) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on conversion to
  // std::string. "rel\0ative" is also relative, so its row shows that the NUL is reported first.
  const Case cases[] = {
      {"/data/out", ""},
      {"/data/a b/ü.png", ""},
      {"reldir", "the path in `destination` is not absolute: reldir"},
      {"./x.json", "the path in `destination` is not absolute: ./x.json"},
      {"", "the path in `destination` is empty"},
      // The system would stop at the NUL and act on "/data/victim".
      {"/data/victim\0.json"s, "the path in `destination` contains a NUL character"},
      {"\0"s, "the path in `destination` contains a NUL character"},
      {"rel\0ative"s, "the path in `destination` contains a NUL character"},
  };
  for (const Case& c : cases) {
    const Status checked = check_path_argument("destination", c.path);
    // error() is read only on failure; success maps to the empty string that marks an accepted
    // path.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.path;
    EXPECT_TRUE(checked || checked.error().kind() == ErrorKind::Validation) << c.path;
  }
}

}  // namespace
}  // namespace brivane
