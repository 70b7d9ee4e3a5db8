/*
 * Checks how an ffmpeg program is found and how the user is helped to install one. Splitting a
 * search path and joining its entries is tested on text alone, for both path styles, while the
 * search itself runs on real files in a temporary home. The terminal test replaces PATH, so that
 * only a script written by the test can be started, and the download page goes to an app that
 * records what it is asked to open.
 */
#include "queue/external_ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(SearchPath, WindowsEntriesAndJoins) {
  struct Case {
    const char* value;
    Strings candidates;
  };
  const std::string exe = "ffmpeg.exe";
  // Quotes protect a semicolon inside an entry and are then dropped. A separator is added only
  // where it is needed: not after a slash of either kind, nor after a bare drive such as "C:",
  // which gives "C:ffmpeg.exe". Repeated entries, and those that differ only in case, all stay at
  // this stage.
  const Case cases[] = {
      {R"(C:\Tools;C:\Tools\)", {R"(C:\Tools\ffmpeg.exe)", R"(C:\Tools\ffmpeg.exe)"}},
      {R"("C:\My;Tools";D:/bin/)", {R"(C:\My;Tools\ffmpeg.exe)", "D:/bin/ffmpeg.exe"}},
      {R"(c:\tools;C:\Tools)", {R"(c:\tools\ffmpeg.exe)", R"(C:\Tools\ffmpeg.exe)"}},
      {"C:;E:rel", {"C:ffmpeg.exe", R"(E:rel\ffmpeg.exe)"}},
      // Empty entries would name a bare program in the current folder: skipped.
      {R"(;C:\a;;C:\b;)", {R"(C:\a\ffmpeg.exe)", R"(C:\b\ffmpeg.exe)"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(program_candidates(std::string_view(c.value), {}, exe, PathStyle::Windows),
              c.candidates);
  }
  // Splitting itself keeps every entry, empty ones included, and drops the quotes.
  EXPECT_EQ(split_search_path(R"(;"a;b";;c;)", PathStyle::Windows),
            (Strings{"", "a;b", "", "c", ""}));
  // An empty text still splits into one empty entry; it gives no candidates above because empty
  // entries are skipped later.
  EXPECT_EQ(split_search_path("", PathStyle::Windows), (Strings{""}));
  EXPECT_EQ(join_search_entry("/usr/bin", exe, PathStyle::Windows), R"(/usr/bin\ffmpeg.exe)");
}

TEST(SearchPath, PosixEntriesAndJoins) {
  struct Case {
    std::optional<std::string_view> value;
    Strings candidates;
  };
  // The fixed folders come after those of the search path, and an unset path acts like an empty
  // one. Quotes have no meaning in this style, so they stay part of the folder's name.
  const Case cases[] = {
      {"/opt/a:/opt/b/", {"/opt/a/ffmpeg", "/opt/b/ffmpeg", "/usr/bin/ffmpeg"}},
      {":/opt/a::", {"/opt/a/ffmpeg", "/usr/bin/ffmpeg"}},
      {"", {"/usr/bin/ffmpeg"}},
      {"\"/q\":rel", {"\"/q\"/ffmpeg", "rel/ffmpeg", "/usr/bin/ffmpeg"}},
      {std::nullopt, {"/usr/bin/ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    EXPECT_EQ(program_candidates(c.value, {"/usr/bin"}, "ffmpeg", PathStyle::Posix), c.candidates);
  }
  EXPECT_EQ(split_search_path("a::b:", PathStyle::Posix), (Strings{"a", "", "b", ""}));
}

class FfmpegFilesTest : public ::testing::Test {
 protected:
  // Lays out "a", "c" and "cwd" with a runnable file each, and "b" with a folder of the program's
  // name and a link to the file in "a".
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "cwd"}) fs::create_directories(home_.root() / name);
    make_file(home_.root() / "a" / "ffmpeg");
    make_file(home_.root() / "c" / "ffmpeg");
    make_file(home_.root() / "cwd" / "ffmpeg");
    fs::create_directories(home_.root() / "b" / "ffmpeg");  // a folder never counts
    fs::create_symlink(home_.root() / "a" / "ffmpeg", home_.root() / "b" / "linked");
  }
  static void make_file(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string dir(const char* name) { return (home_.root() / name).native(); }

  testing::TempHome home_;
};

TEST_F(FfmpegFilesTest, FindsFilesInOrderOnceEach) {
  // The entries are an empty one, "b" with only a folder of that name, and "a" written three
  // times, once with a trailing slash. One result for "a" is left; "c" follows from the fixed
  // folders, whose own "a" is a repeat.
  const std::string path = ":" + dir("b") + ":" + dir("a") + ":" + dir("a") + "/:" + dir("a");
  const fs::path before = fs::current_path();
  fs::current_path(home_.root() / "cwd");
  const Strings found = find_programs(path, {dir("c"), dir("a")}, "ffmpeg");
  // The current folder belongs to the whole process, so it is put back before anything is checked.
  fs::current_path(before);
  // The planted program in the current folder is not offered despite the empty entry.
  EXPECT_EQ(found, (Strings{dir("a") + "/ffmpeg", dir("c") + "/ffmpeg"}));
  // A link to a file counts, and is reported under its own path, not its target's.
  EXPECT_EQ(find_programs(dir("b"), {}, "linked"), (Strings{dir("b") + "/linked"}));
  EXPECT_TRUE(find_programs(dir("b"), {}, "ffmpeg").empty());
}

TEST(FfmpegHint, OnlyTheHintsOwnCommandRuns) {
  const FfmpegInstallHint hint = ffmpeg_install_hint();
  EXPECT_EQ(
      json::to_json(hint, json::Style::Compact),
      R"({"command":"sudo apt install ffmpeg","note":"Open a new terminal afterwards so PATH is refreshed.","system":"Linux"})");
  // Near misses of the one accepted command: a trailing space, nothing, another case and a second
  // command added on. The comparison has to be exact, since the text ends up in a shell.
  for (const std::string& bad :
       {hint.command + " ", std::string(), std::string("SUDO apt install ffmpeg"),
        hint.command + "; rm -rf ~"}) {
    SCOPED_TRACE(bad);
    auto refused = open_terminal_with_install_command(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_app_error(refused.error()), "unexpected install command");
  }
}

TEST_F(FfmpegFilesTest, TerminalGetsTheCommandAsArguments) {
  const fs::path bin = home_.root() / "bin";
  fs::create_directories(bin);
  // Only the test's own programs are found while it runs.
  std::optional<testing::ScopedEnv> path(std::in_place, "PATH", bin.string());
  // The folder is still empty, so no terminal can be found.
  auto missing = open_terminal_with_install_command("sudo apt install ffmpeg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(format_app_error(missing.error())
                  .starts_with("could not open a terminal for the install command: "));

  // A stand-in terminal that records its arguments, one per line.
  const fs::path record = home_.root() / "args";
  // The arguments go to a temporary name and are then moved, so the record exists only once it is
  // complete. mv is called by its full path because PATH holds nothing but the test's folder.
  std::ofstream(bin / "xterm") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                      record.native() + ".tmp\n/bin/mv " + record.native() +
                                      ".tmp " + record.native() + "\n";
  fs::permissions(bin / "xterm", fs::perms::owner_all);
  auto opened = open_terminal_with_install_command("sudo apt install ffmpeg");
  path.reset();
  ASSERT_TRUE(opened) << format_app_error(opened.error());
  // The script may still be running when the call returns, so the record is waited for, up to 200
  // times 10 ms, or about two seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Four arguments: the install command and the `exec` after it travel as one, and that `exec`
  // leaves a shell open so the output can still be read.
  EXPECT_EQ(all, "-e\n/bin/sh\n-c\nsudo apt install ffmpeg; exec \"${SHELL:-/bin/sh}\"\n");
}

TEST(FfmpegDownloadPage, OpensTheProjectsPage) {
  testing::RecordingApp app;
  ASSERT_TRUE(open_ffmpeg_download_page(app));
  ASSERT_EQ(app.records().size(), 1u);
  EXPECT_EQ(app.records()[0]["open"], "https://ffmpeg.org/download.html");
}

}  // namespace
}  // namespace brivane
