/*
 * Tests how command-line arguments become launch options, from joining a name to a working folder
 * up to refusing a request. The parser reads the arguments in order, turns options into modes or
 * intent and treats the rest as files. Each file name is joined to the working folder and then
 * resolved through links where the file exists. A relative name without an absolute working folder
 * lands in unplaced_files, and launch_refusal turns that list into a message. The path cases use a
 * real temporary folder with links, and one of them changes the current folder of the process.
 */
#include "host/launch_options.h"

#include <gtest/gtest.h>

#include "base/path_join.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

TEST(PathJoinTest, WindowsRule) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  };
  // A path with its own drive or share replaces the base, even the drive-relative D:a.png. One
  // that starts with a single backslash keeps only the root of the base: C:\work gives C:\a.png
  // and \\server\share\dir gives \\server\share\a.png. A bare C: gets no separator, because
  // C:\a.png would name the root while C:a.png is relative to the current folder of that drive.
  // Dot steps are kept as written.
  const Case cases[] = {
      {"C:\\work", "photo.png", "C:\\work\\photo.png"},
      {"C:\\work", "D:\\a.png", "D:\\a.png"},
      {"C:\\work", "\\a.png", "C:\\a.png"},
      {"C:\\work\\", "a.png", "C:\\work\\a.png"},
      {"C:\\work", "D:a.png", "D:a.png"},
      {"C:\\work", "D:/x/a.png", "D:/x/a.png"},
      {"C:\\work", "..\\up\\.\\a.png", "C:\\work\\..\\up\\.\\a.png"},
      {"C:\\work", "\\\\server\\share\\a.png", "\\\\server\\share\\a.png"},
      {"\\\\server\\share\\dir", "\\a.png", "\\\\server\\share\\a.png"},
      {"\\\\server\\share\\dir", "b\\a.png", "\\\\server\\share\\dir\\b\\a.png"},
      {"C:\\work", "\\\\?\\C:\\long\\a.png", "\\\\?\\C:\\long\\a.png"},
      {"C:", "a.png", "C:a.png"},
      {"C:\\work", "--preset", "C:\\work\\--preset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join_windows_path(c.base, c.path), c.joined);
  }
}

TEST(PathJoinTest, PosixRule) {
  EXPECT_EQ(join_posix_path("/work", "photo.png"), "/work/photo.png");
  EXPECT_EQ(join_posix_path("/work/", "photo.png"), "/work/photo.png");
  EXPECT_EQ(join_posix_path("/work", "/a.png"), "/a.png");
  // The .. stays, since dropping the step before it as text names another file when that step is a
  // link.
  EXPECT_EQ(join_posix_path("/work", "../a.png"), "/work/../a.png");
  EXPECT_EQ(join_posix_path(".", "a.png"), "./a.png");
}

LaunchOptions parse(std::vector<std::string> args) {
  return parse_launch_options(args, "/work");
}

TEST(LaunchOptionsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V args;
    V files;
    // Empty when no valid value was given; an unknown preset leaves an earlier valid one in place.
    std::optional<std::string> preset;
    std::optional<std::string> recipe;
    bool auto_start;
  };
  const std::string seventy(70, 'r');
  // --preset and --recipe take the next argument whatever it looks like, so --preset --auto-start
  // leaves auto_start false. An unknown option is dropped alone: after --Preset the word best is
  // an ordinary file and becomes /work/best. After -- each argument is a file, even --preset.
  // Recipe names are trimmed, Unicode spaces included, but preset values are not, so " best" is no
  // preset. A byte that is not UTF-8 becomes the three bytes of U+FFFD.
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, false},
      {"relative and absolute files",
       {"photo.png", "/data/a.png"},
       {"/work/photo.png", "/data/a.png"},
       {},
       {},
       false},
      {"preset upper case", {"--preset", "BEST"}, {}, "best", {}, false},
      {"preset unknown value", {"--preset", "fast"}, {}, {}, {}, false},
      {"bad preset keeps earlier", {"--preset", "best", "--preset", "fast"}, {}, "best", {}, false},
      {"later preset replaces", {"--preset", "quick", "--preset", "Best"}, {}, "best", {}, false},
      {"preset not trimmed", {"--preset", " best"}, {}, {}, {}, false},
      {"preset value consumed even if option", {"--preset", "--auto-start"}, {}, {}, {}, false},
      {"preset last has no value", {"--preset"}, {}, {}, {}, false},
      {"recipe trimmed", {"--recipe", "  Night  "}, {}, {}, "Night", false},
      {"recipe cut to 60 chars", {"--recipe", seventy}, {}, {}, std::string(60, 'r'), false},
      {"blank recipe keeps earlier", {"--recipe", "A", "--recipe", "   "}, {}, {}, "A", false},
      {"recipe unicode space trimmed", {"--recipe", "\u3000Nuit\u00a0"}, {}, {}, "Nuit", false},
      {"recipe last has no value", {"--recipe"}, {}, {}, {}, false},
      {"double dash makes files",
       {"--", "--preset", "x.png"},
       {"/work/--preset", "/work/x.png"},
       {},
       {},
       false},
      {"plain eight characters", {"file.png"}, {"/work/file.png"}, {}, {}, false},
      {"auto start alone", {"--auto-start"}, {}, {}, {}, true},
      {"ignored options",
       {"-psn_0_12345", "-x", "-", "--Preset", "best", "--install-engine"},
       {"/work/best"},
       {},
       {},
       false},
      {"blank files ignored", {"", "  ", "\t"}, {}, {}, {}, false},
      {"dots kept", {"./a/../b.png"}, {"/work/./a/../b.png"}, {}, {}, false},
      {"invalid utf8 replaced", {"a\xff.png"}, {"/work/a\xef\xbf\xbd.png"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.args);
    EXPECT_EQ(o.intent.files, c.files);
    EXPECT_EQ(o.intent.preset, c.preset);
    EXPECT_EQ(o.intent.recipe, c.recipe);
    EXPECT_EQ(o.intent.auto_start, c.auto_start);
  }
}

TEST(LaunchOptionsTest, RecipeCutCountsCharactersNotBytes) {
  std::string name;
  for (int i = 0; i < 70; ++i) name += "\xc3\xa9";  // é, two bytes each
  auto o = parse({"--recipe", name});
  ASSERT_TRUE(o.intent.recipe);
  // 60 characters of two bytes each make 120 bytes; a cut at 60 bytes would have left only 30
  // letters.
  EXPECT_EQ(o.intent.recipe->size(), 120u);
  // Trailing space that lands inside the cut is not trimmed again.
  auto spaced = parse({"--recipe", std::string(59, 'a') + " b"});
  EXPECT_EQ(spaced.intent.recipe, std::string(59, 'a') + " ");
}

TEST(LaunchOptionsTest, ModeFlags) {
  auto o = parse({"--smoke-test", "--headless-smoke-test", "--install-integrations",
                  "--uninstall-integrations"});
  EXPECT_TRUE(o.smoke_test);
  EXPECT_TRUE(o.headless_smoke_test);
  EXPECT_EQ(o.integration_action, IntegrationAction::Uninstall);
  EXPECT_EQ(parse({"--uninstall-integrations", "--install-integrations"}).integration_action,
            IntegrationAction::Install);
  // Modes and integration actions do not count as intent, whereas --auto-start alone does.
  EXPECT_TRUE(o.intent.empty());
  EXPECT_FALSE(parse({"--auto-start"}).intent.empty());
}

TEST(LaunchOptionsTest, FileCapKeepsTheFirstTenThousand) {
  std::vector<std::string> args;
  // The names run from f0 to f10000, one more than the cap, so f9999 is the last one kept and
  // f10000 is dropped.
  for (int i = 0; i < 10001; ++i) args.push_back("f" + std::to_string(i));
  auto o = parse(args);
  ASSERT_EQ(o.intent.files.size(), 10000u);
  EXPECT_EQ(o.intent.files.back(), "/work/f9999");
}

TEST(LaunchOptionsTest, FromListDropsTheProgramPath) {
  auto o = launch_options_from_list({"/usr/bin/brivane-zudu", "a.png", "--auto-start"}, "/home/u");
  EXPECT_EQ(o.intent.files, std::vector<std::string>{"/home/u/a.png"});
  EXPECT_TRUE(o.intent.auto_start);
  EXPECT_TRUE(launch_options_from_list({}, "/").intent.empty());
}

// A launch path names the file the system opens, whatever links it passes through, so that it
// meets the item the media list stored for that file.
TEST(LaunchOptionsTest, PathsResolveToTheFileTheSystemOpens) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // The temporary folder may itself be reached through a link, so its real path is taken; the
  // expected values are compared as text.
  const fs::path base = fs::canonical(dir.path());
  testing::write_bytes(base / "pictures" / "a.png", "a");
  testing::write_bytes(base / "other" / "a.png", "other");
  fs::create_directories(base / "other" / "sub");
  fs::create_directories(base / "work");
  fs::create_symlink(base / "pictures", base / "linkdir");
  fs::create_symlink("a.png", base / "pictures" / "alias.png");
  // This link makes pictures/lnk/../a.png mean other/a.png, because the system goes to other/sub
  // before it steps up. Removing lnk/.. as text would give pictures/a.png, which also exists and
  // would be the wrong file.
  fs::create_symlink(base / "other" / "sub", base / "pictures" / "lnk");
  fs::create_symlink("gone.png", base / "pictures" / "dangling.png");
  // The byte 0xE9 alone is not valid UTF-8, so the target of latin.png has no path that could be
  // passed on as text.
  testing::write_bytes(base / "pictures" / "caf\xe9.png", "not text");
  fs::create_symlink("caf\xe9.png", base / "pictures" / "latin.png");

  const std::string work = (base / "work").native();
  const std::string pictures = (base / "pictures").native();
  const std::string a = pictures + "/a.png";
  struct Case {
    const char* name;
    std::string working_dir;
    std::string argument;
    std::string resolved;
  };
  const Case cases[] = {
      {"a plain relative file", pictures, "a.png", a},
      {"an absolute path ignores the working folder", work, a, a},
      {"through a linked folder", work, "../linkdir/a.png", a},
      {"a link to the file", pictures, "alias.png", a},
      {"dots taken after the link they follow", pictures, "lnk/../a.png",
       (base / "other" / "a.png").native()},
      {"a linked folder itself", work, "../linkdir", pictures},
      {"repeated separators and dot steps", work, ".//..//pictures/./a.png", a},
      {"a missing file stays as given", work, "../pictures/./none.png",
       work + "/../pictures/./none.png"},
      {"a broken link stays as given", pictures, "dangling.png", pictures + "/dangling.png"},
      {"a link to a name that is not text stays as given", pictures, "latin.png",
       pictures + "/latin.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_launch_path(c.working_dir, c.argument), c.resolved);
    EXPECT_EQ(parse_launch_options({c.argument}, c.working_dir).intent.files,
              std::vector<std::string>{c.resolved});
  }
}

// A later start hands its arguments over with its working folder, or with none when it could
// not read it (removed under it); the running program lives in a folder of its own that holds a
// file of the same name. A relative name is never looked for there.
TEST(LaunchOptionsTest, HandedOverArgumentsNeedTheSendersFolder) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  testing::write_bytes(base / "receiver" / "ghost.png", "the running program's");
  testing::write_bytes(base / "sender" / "ghost.png", "the later start's");
  const fs::path before = fs::current_path();
  // The process now stands beside a ghost.png of its own, so a fallback to the current folder
  // would find a file and show up as a wrong path.
  fs::current_path(base / "receiver");
  // Puts the current folder back on each way out, including a failed ASSERT, which returns early.
  // It is declared after dir, so it runs before dir is destroyed.
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{before};

  const std::string sender = (base / "sender").native();
  const std::string elsewhere = (base / "sender" / "ghost.png").native();
  struct Case {
    const char* name;
    std::string working_dir;
    std::string argument;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"folder known, relative name", sender, "ghost.png", elsewhere},
      {"folder known, absolute name", sender, elsewhere, elsewhere},
      {"folder unknown, relative name", "", "ghost.png", std::nullopt},
      {"folder unknown, a name that climbs", "", "../receiver/ghost.png", std::nullopt},
      {"folder unknown, absolute name", "", elsewhere, elsewhere},
      // What a start that read its folder as "." used to send.
      {"folder sent as a dot, relative name", ".", "ghost.png", std::nullopt},
      {"folder sent relative, relative name", "receiver", "ghost.png", std::nullopt},
      {"folder sent as a dot, absolute name", ".", elsewhere, elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_launch_path(c.working_dir, c.argument), c.resolved);
    auto options =
        launch_options_from_list({"/opt/brivane-zudu", c.argument, "--auto-start"}, c.working_dir);
    // An unplaced name does not stop the reading of the options after it.
    EXPECT_TRUE(options.intent.auto_start);
    if (c.resolved) {
      EXPECT_EQ(options.intent.files, std::vector<std::string>{*c.resolved});
      EXPECT_TRUE(options.unplaced_files.empty());
      EXPECT_EQ(launch_refusal(options), std::nullopt);
    } else {
      EXPECT_TRUE(options.intent.files.empty());
      EXPECT_EQ(options.unplaced_files, std::vector<std::string>{c.argument});
      const auto refusal = launch_refusal(options);
      ASSERT_TRUE(refusal.has_value());
      EXPECT_NE(refusal->find("\u201c" + c.argument + "\u201d"), std::string::npos) << *refusal;
    }
  }

  // The whole request is refused when any of its names is relative; the message names the first
  // and counts the rest.
  auto mixed = launch_options_from_list(
      {"/opt/brivane-zudu", elsewhere, "a.png", "--", "-b.png", "c.png"}, "");
  EXPECT_EQ(mixed.intent.files, std::vector<std::string>{elsewhere});
  // After -- the name -b.png counts as a file, so three names are unplaced: the first is quoted
  // and the other 2 are counted.
  EXPECT_EQ(mixed.unplaced_files, (std::vector<std::string>{"a.png", "-b.png", "c.png"}));
  EXPECT_EQ(launch_refusal(mixed),
            "Brivane cannot open \u201ca.png\u201d and 2 more: the folder it was started from "
            "cannot be read (it may have been removed). Give the file's full path, or start "
            "Brivane from a folder that exists.");
}

}  // namespace
}  // namespace brivane
