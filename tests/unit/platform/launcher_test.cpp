/*
 * Runs the launcher against small shell scripts that stand in for the system's opener, so no real
 * application starts. A script writes the arguments it got to a file and ends with a chosen exit
 * code; the tests then compare that file byte for byte, or check the error that came back.
 */
#include "platform/launcher.h"

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
using testing::read_bytes;
using testing::TempDir;
using testing::write_script;

// An opener that records its arguments, each ended by a NUL, and exits with `code`.
std::string recording_opener(const TempDir& dir, int code) {
  const auto script = dir / "opener";
  // The quoted "$@" hands over the arguments unsplit and printf ends each with a NUL, so a target
  // broken at its space would show up as two ended pieces.
  write_script(script, "printf '%s\\0' \"$@\" > '" + (dir / "args").string() + "'\nexit " +
                           std::to_string(code) + "\n");
  return script.string();
}

TEST(SystemLauncherTest, PassesTheTargetAsOneUntouchedArgument) {
  struct Case {
    const char* target;
    std::string argument;
  };
  const Case cases[] = {
      {"https://example.com/a b?x=1&y=$(touch pwned);z",
       "https://example.com/a b?x=1&y=$(touch pwned);z"},
      {"/home/user/out put/it's \"here\".png", "/home/user/out put/it's \"here\".png"},
      // Not to be read as an option by the opener.
      {"--help", "./--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    SystemLauncher launcher(recording_opener(dir, 0));
    const Status opened = launcher.open(c.target);
    ASSERT_TRUE(opened.has_value()) << format_app_error(opened.error());
    // The single NUL at the end shows that exactly one argument arrived.
    EXPECT_EQ(read_bytes(dir / "args"), c.argument + '\0');
  }
}

TEST(SystemLauncherTest, AnOpenerThatFailsOrCannotStartIsAnIoError) {
  TempDir dir;
  const std::string failing = recording_opener(dir, 4);
  const Status refused = SystemLauncher(failing).open("/tmp/x.png");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::io(failing + " exited with code 4"));

  // Nothing was written at this path, so the start itself fails with ENOENT instead of an exit
  // code.
  const Status missing = SystemLauncher((dir / "no-opener").string()).open("/tmp/x.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::io_errno(ENOENT));
}

}  // namespace
}  // namespace brivane::platform
