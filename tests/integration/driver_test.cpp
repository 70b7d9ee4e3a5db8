#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/version.h"
#include "json/reader.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/driver_process.h"
#include "support/ended_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The live processes whose command line mentions `text`. Any process on the machine may end
// while its command line is read, and the read then fails: it mentions nothing.
std::vector<std::string> processes_mentioning(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto command = platform::read_file(entry.path() / "cmdline");
    if (command && command->find(text) != std::string::npos)
      found.push_back(entry.path().filename());
  }
  return found;
}

// The processes whose parent is `parent` and that have not ended (a zombie has ended).
std::vector<pid_t> live_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto stat = platform::read_file(entry.path() / "stat");
    if (!stat) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' && state != 'X')
      found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// The keepers this program puts in the group of each child that ends with it.
bool is_keeper(pid_t pid) {
  const auto command = platform::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return command && command->starts_with(std::string_view("brivane-keeper\0", 15));
}

// Whether the process has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
  const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() &&
         ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

// Adds the clip to an empty list and asks for its playback copy; succeeds once the conversion
// has reported progress, its converter running.
::testing::AssertionResult start_playback_conversion(testing::DriverProcess& driver,
                                                     const fs::path& clip) {
  const Json added = driver.call("add_media", {{"paths", {clip.string()}}, {"replace", false}});
  if (added.value("ok", Json("missing")) != nullptr)
    return ::testing::AssertionFailure() << "add_media: " << added.dump();
  const Json snapshot = driver.call("get_snapshot", Json::object());
  if (snapshot["ok"]["media"].size() != 1u)
    return ::testing::AssertionFailure() << "not one item: " << snapshot.dump();
  const std::string media_id = snapshot["ok"]["media"][0]["id"];
  driver.send("prepare_video_comparison",
              {{"mediaId", media_id}, {"requestId", "r1"}, {"forceCompatible", false}});
  if (!driver.wait_for(
          [](const Json& l) { return l.value("event", "") == "video-comparison-progress"; }))
    return ::testing::AssertionFailure() << "no video-comparison-progress event";
  return ::testing::AssertionSuccess();
}

// Runs the headless driver with the given input and answers its output lines.
std::vector<nlohmann::json> run_driver(const std::string& input, platform::ExitStatus& status) {
  platform::SpawnOptions options;
  options.program = std::string(BRIVANE_BINARY_DIR) + "/bin/brivane-driver";
  options.stderr_mode = platform::Stdio::Inherit;
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto in = child->take_stdin();
  EXPECT_TRUE(in->write_all(input).has_value());
  in->close();
  auto out = child->take_stdout()->read_to_end();
  status = child->wait().value();
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  const std::string text = out.value_or("");
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = json::parse(text.substr(start, end - start));
    EXPECT_TRUE(line.has_value()) << text.substr(start, end - start);
    if (line) lines.push_back(*line);
  }
  return lines;
}

TEST(DriverTest, AnswersEachCommandAndExitsAtTheEndOfInput) {
  testing::TempHome home;
  platform::ExitStatus status;
  auto lines = run_driver(
      "{\"id\":1,\"cmd\":\"bootstrap\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"no_such_command\"}\n"
      "{\"id\":3,\"cmd\":\"take_launch_intents\"}\n",
      status);
  EXPECT_TRUE(status.success()) << status.describe();
  std::map<int, nlohmann::json> by_id;
  for (auto& line : lines)
    if (line.contains("id")) by_id[line["id"].get<int>()] = line;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[1]["ok"]["app_version"], std::string(kAppVersion));
  // The engine starts beside the driver and may finish its handshake before bootstrap is read.
  EXPECT_THAT(by_id[1]["ok"]["runtime"]["worker"].get<std::string>(),
              ::testing::AnyOf("starting", "negotiating", "ready"));
  EXPECT_EQ(by_id[2]["err"], "Command no_such_command not found");
  EXPECT_EQ(by_id[3]["ok"], nlohmann::json::array());
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "queue.sqlite3"));
}

// A pipe under a name the start reads: the start answers within the bound instead of waiting in
// the open for a writer while it holds the data folder, and treats the name as a file it cannot
// read. Each row's marker matches the running version unless the row is about the marker.
TEST(DriverTest, AStartAnswersWithAPipeUnderAnyNameItReads) {
  const char* kNeedsRecovery =
      "Settings need recovery. The original file has been preserved; open Check for Updates… "
      "and press Recover settings before saving changes.";
  struct Case {
    const char* name;
    std::function<void(testing::DriverProcess&, const Json& boot, const fs::path& data)> check;
  };
  const Case cases[] = {
      {"settings.json",
       [&](testing::DriverProcess& driver, const Json& boot, const fs::path& data) {
         // Unreadable: the defaults serve, and a save is refused until the file is recovered.
         EXPECT_EQ(boot["ok"]["recipes"], Json::array());
         EXPECT_EQ(driver.call("save_settings", {{"settings", boot["ok"]["settings"]}})["err"],
                   kNeedsRecovery);
         EXPECT_EQ(fs::symlink_status(data / "settings.json").type(), fs::file_type::fifo);
       }},
      {"benchmark-latest.json",
       [](testing::DriverProcess&, const Json& boot, const fs::path&) {
         EXPECT_EQ(boot["ok"]["latest_benchmark"], nullptr);
       }},
      {"active-engine.txt",
       [](testing::DriverProcess& driver, const Json&, const fs::path&) {
         // No activated engine: the shipped one starts.
         EXPECT_TRUE(driver.wait_for(testing::worker_message("engine_info")));
       }},
      {"data-version.json",
       [](testing::DriverProcess&, const Json&, const fs::path& data) {
         // Unreadable counts as another version; with nothing stored, the marker is written.
         EXPECT_EQ(fs::symlink_status(data / "data-version.json").type(), fs::file_type::regular);
         EXPECT_EQ(testing::read_bytes(data / "data-version.json"), std::string(kAppVersion));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path data = home.data_dir();
    fs::create_directories(data);
    if (std::string_view(c.name) != "data-version.json")
      testing::write_bytes(data / "data-version.json", kAppVersion);
    ASSERT_EQ(::mkfifo((data / c.name).c_str(), 0600), 0);

    testing::DriverProcess driver;
    const Json boot = driver.call("bootstrap", Json::object());
    ASSERT_TRUE(boot.contains("ok")) << "no answer within the bound: " << boot.dump();
    c.check(driver, boot, data);
    const auto status = driver.finish();
    ASSERT_TRUE(status.has_value()) << "the driver did not exit";
    EXPECT_TRUE(status->success()) << status->describe();
  }
}

// A folder or a pipe under a file that the version backup copies, with and without a version
// change: the start is served, the backup copies the regular files and leaves the odd entry out
// (one complete set for a version change, none otherwise), and the odd entry stays as it was.
TEST(DriverTest, AStartGoesOnWithAFolderOrAPipeUnderABackedUpFile) {
  const char* kFiles[] = {"settings.json", "benchmark-latest.json", "update-channel.json",
                          "data-version.json"};
  const std::string kSettings = R"({"schema_version": 1, "ui": {}, "recipes": []})";
  struct Kind {
    const char* name;
    fs::file_type type;
    std::function<void(const fs::path&)> place;
  };
  const Kind kinds[] = {
      {"folder", fs::file_type::directory,
       [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"pipe", fs::file_type::fifo,
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Kind& kind : kinds) {
    for (const char* odd : kFiles) {
      const bool odd_marker = std::string_view(odd) == "data-version.json";
      // An odd marker never holds the running version: every start is a version change.
      for (const bool version_change :
           odd_marker ? std::vector<bool>{true} : std::vector<bool>{false, true}) {
        SCOPED_TRACE(fmt::format("{} at {}, {}", kind.name, odd,
                                 version_change ? "version change" : "same version"));
        testing::TempHome home;
        const fs::path data = home.data_dir();
        fs::create_directories(data);
        const std::string marker = version_change ? "0.0.1" : std::string(kAppVersion);
        const std::map<std::string, std::string> content = {{"settings.json", kSettings},
                                                            {"benchmark-latest.json", "{}"},
                                                            {"update-channel.json", "beta"},
                                                            {"data-version.json", marker}};
        for (const char* name : kFiles)
          if (std::string_view(name) != odd) testing::write_bytes(data / name, content.at(name));
        kind.place(data / odd);

        testing::DriverProcess driver;
        const Json boot = driver.call("bootstrap", Json::object());
        ASSERT_TRUE(boot.contains("ok")) << boot.dump();
        const auto status = driver.finish();
        ASSERT_TRUE(status.has_value()) << "the driver did not exit";
        EXPECT_TRUE(status->success()) << status->describe();

        std::vector<fs::path> sets;
        if (fs::exists(data / "backups"))
          for (const auto& entry : fs::directory_iterator(data / "backups"))
            sets.push_back(entry.path());
        ASSERT_EQ(sets.size(), version_change ? 1u : 0u);
        if (version_change) {
          // Whole: every regular file, nothing of the odd entry.
          std::set<std::string> held;
          for (const auto& entry : fs::directory_iterator(sets[0]))
            held.insert(entry.path().filename().string());
          std::set<std::string> expected;
          for (const char* name : kFiles)
            if (std::string_view(name) != odd) expected.insert(name);
          EXPECT_EQ(held, expected);
          for (const auto& name : expected)
            EXPECT_EQ(testing::read_bytes(sets[0] / name), content.at(name)) << name;
        }
        // The odd entry is left as it was, except a pipe under the marker, which the new marker
        // replaces.
        if (odd_marker && kind.type == fs::file_type::fifo) {
          EXPECT_EQ(testing::read_bytes(data / odd), std::string(kAppVersion));
        } else {
          EXPECT_EQ(fs::symlink_status(data / odd).type(), kind.type);
        }
      }
    }
  }
}

// Ordinary commands run in the order they arrive: a snapshot asked for right after a large
// add_media holds every file of it, and its answer comes second.
TEST(DriverTest, RunsCommandsInTheOrderTheyArrive) {
  testing::TempHome home;
  const fs::path folder = home.root() / "many";
  fs::create_directories(folder);
  Json paths = Json::array();
  for (int i = 0; i < 1500; ++i) {
    const fs::path file = folder / ("picture-" + std::to_string(i) + ".png");
    std::ofstream(file) << "x";
    paths.push_back(file.string());
  }
  const Json add = {
      {"id", 1}, {"cmd", "add_media"}, {"args", {{"paths", paths}, {"replace", false}}}};
  platform::ExitStatus status;
  auto lines =
      run_driver(add.dump() + "\n{\"id\":2,\"cmd\":\"get_snapshot\",\"args\":{}}\n", status);
  EXPECT_TRUE(status.success()) << status.describe();
  std::vector<int> order;
  Json snapshot;
  for (auto& line : lines) {
    if (!line.contains("id")) continue;
    order.push_back(line["id"].get<int>());
    if (line["id"] == 2) snapshot = line;
  }
  ASSERT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot;
  EXPECT_EQ(snapshot["ok"]["media"].size(), 1500u);
}

// One store, one engine: a second driver on a data folder that another process owns refuses to
// start, and the first one goes on undisturbed.
TEST(DriverTest, ASecondDriverOnOneDataFolderRefusesToStart) {
  testing::TempHome home;
  testing::DriverProcess first;
  ASSERT_TRUE(first.wait_for(testing::worker_message("engine_info")));

  platform::SpawnOptions options;
  options.program = std::string(BRIVANE_BINARY_DIR) + "/bin/brivane-driver";
  options.stdin_mode = platform::Stdio::Null;
  auto second = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(second.has_value());
  auto said = second->take_stdout()->read_to_end();
  auto complained = second->take_stderr()->read_to_end();
  const auto status = second->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success()) << status->describe();
  EXPECT_EQ(said.value_or("?"), "");
  EXPECT_EQ(complained.value_or(""),
            "brivane-driver: the data folder is in use by another Brivane process\n");

  EXPECT_EQ(first.call("take_launch_intents", Json::object())["ok"], Json::array());
  const auto ended = first.finish();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << ended->describe();
}

// The end of the input while a playback copy is being made: the conversion is cancelled, its
// converter killed and its folder removed, and the driver exits instead of waiting for it.
TEST(DriverTest, EndOfInputCancelsARunningPlaybackConversion) {
  testing::TempHome home;
  testing::ScopedEnv hang("BRIVANE_FAKE_CONVERTER_MODE", "hang");
  const fs::path clip = home.root() / "clip.mkv";
  std::ofstream(clip) << "not really a video";

  testing::DriverProcess driver;
  ASSERT_TRUE(start_playback_conversion(driver, clip));
  ASSERT_EQ(processes_mentioning(clip.string()).size(), 1u) << "the converter";

  // The converter never ends by itself: a driver that waited for it would not exit at all.
  const auto status = driver.finish();
  ASSERT_TRUE(status.has_value()) << "the driver did not exit";
  EXPECT_TRUE(status->success()) << status->describe();
  const auto converters = processes_mentioning(clip.string());
  EXPECT_TRUE(converters.empty());
  // A converter left behind would run on after the test.
  for (const auto& pid : converters) ::kill(std::stoi(pid), SIGKILL);
  for (const auto& entry : fs::directory_iterator(home.data_dir() / "work"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("playback-")) << entry.path();
}

// A driver killed while a conversion hangs has no chance to clean up: its engine and converter
// end with it all the same, and the next start removes the playback folder it left (a link of
// that name is not followed).
TEST(DriverTest, AKilledDriverTakesItsChildrenAlongAndTheNextStartRemovesItsPlaybackCopies) {
  testing::TempHome home;
  testing::ScopedEnv hang("BRIVANE_FAKE_CONVERTER_MODE", "hang");
  const fs::path clip = home.root() / "clip.mkv";
  std::ofstream(clip) << "not really a video";
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "not the cache's";

  {
    testing::DriverProcess driver;
    ASSERT_TRUE(start_playback_conversion(driver, clip));
    const auto converters = processes_mentioning(clip.string());
    ASSERT_EQ(converters.size(), 1u) << "the converter";
    const std::vector<pid_t> children = live_children(driver.pid());
    std::vector<pid_t> programs;
    std::ranges::copy_if(children, std::back_inserter(programs),
                         [](pid_t pid) { return !is_keeper(pid); });
    // The engine and the converter, each with the keeper of its group.
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(children.size(), 4u);
    EXPECT_THAT(programs, ::testing::Contains(std::stoi(converters[0])));

    const auto status = driver.kill();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    // Generous for a busy machine; a child that does not end with its parent never ends here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto all_ended = [&] {
      return std::ranges::all_of(children, ended) && std::ranges::all_of(programs, [](pid_t group) {
               return testing::live_processes_in_group(group).empty();
             });
    };
    while (!all_ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(all_ended());
    // One left behind would run on after the test.
    for (pid_t pid : children)
      if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(home.data_dir() / "work"))
    if (entry.path().filename().string().starts_with("playback-")) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u) << "the killed run's cache folder";
  fs::create_directory_symlink(outside, home.data_dir() / "work" / "playback-link");

  testing::DriverProcess next;
  EXPECT_EQ(next.call("take_launch_intents", Json::object())["ok"], Json::array());
  EXPECT_FALSE(fs::exists(fs::symlink_status(left[0])));
  EXPECT_TRUE(fs::is_symlink(home.data_dir() / "work" / "playback-link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(next.finish().has_value());
}

}  // namespace
}  // namespace brivane
