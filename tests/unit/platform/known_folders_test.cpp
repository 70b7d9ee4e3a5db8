/*
 * Checks how the user's folders are derived from the environment: HOME or the passwd entry for the
 * profile, XDG variables for the data and config folders, and user-dirs.dirs for the desktop. The
 * fixture sets a neutral environment, and the tests lay their own values over it. Variables change
 * between calls in one process, so a result cached from the first call would fail.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_folders.h"

namespace brivane::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

class KnownFoldersTest : public ::testing::Test {
 protected:
  // Clears both XDG variables so that values from the session running the tests cannot decide the
  // results.
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }

  // Members are destroyed in reverse order, so env_ goes before the folder that HOME points to.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(KnownFoldersTest, XdgVariablesWinWhenAbsoluteAndHomeDefaultsOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool taken;  // else the default under HOME
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative", "relative/folder", false},
      {"absolute", "/srv/elsewhere", true},
  };
  const fs::path home = dir_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("XDG_DATA_HOME", c.value);
    env.set("XDG_CONFIG_HOME", c.value);
    // The value is dereferenced only when taken is true, so such a case must carry one.
    EXPECT_EQ(local_app_data_dir(), c.taken ? fs::path(*c.value) : home / ".local/share");
    EXPECT_EQ(roaming_app_data_dir(), c.taken ? fs::path(*c.value) : home / ".config");
    EXPECT_EQ(profile_dir(), home);
  }
}

TEST_F(KnownFoldersTest, WithoutAUsableHomeThePasswdEntryNamesIt) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid may reuse its storage on a later call.
  const fs::path passwd_home = entry->pw_dir;
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("not/absolute")}) {
    ScopedEnv env;
    env.set("HOME", home);
    EXPECT_EQ(profile_dir(), passwd_home);
    EXPECT_EQ(local_app_data_dir(), passwd_home / ".local/share");
  }
}

TEST_F(KnownFoldersTest, DesktopComesFromUserDirsInTheConfigFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // no file when empty
    fs::path desktop;                      // relative to HOME unless absolute
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Desktop"},
      {"home-relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
      {"absolute with escapes and comments",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "  XDG_DESKTOP_DIR = \"/data/my \\\"desk\\\"\"\n",
       "/data/my \"desk\""},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", ""},
      {"later line wins", "XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", "two"},
      {"relative value ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", "Desktop"},
      {"commented out", "#XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", "Desktop"},
      {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", "Desktop"},
      {"other variable", "XDG_DESKTOP_DIRS=\"$HOME/Desk\"\n", "Desktop"},
  };
  const fs::path home = dir_.path();
  // Differs from the default .config, so the file is found only through XDG_CONFIG_HOME.
  const fs::path config = home / "cfg";
  fs::create_directory(config);
  env_.set("XDG_CONFIG_HOME", config.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's file; removing a missing one is no error.
    fs::remove(config / "user-dirs.dirs");
    if (c.user_dirs) write_bytes(config / "user-dirs.dirs", *c.user_dirs);
    // An absolute right side replaces home in the join. The empty case is separate because joining
    // an empty path adds a trailing slash, which compares unequal to home.
    const fs::path expected = c.desktop.empty() ? home : home / c.desktop;
    EXPECT_EQ(desktop_dir(), expected);
  }
}

}  // namespace
}  // namespace brivane::platform
