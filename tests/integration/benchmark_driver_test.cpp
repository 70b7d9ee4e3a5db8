// A benchmark through the headless driver and the stand-in engine: the request, the completion
// written to the data folder, the result loaded again after a restart, the export, and runs
// whose result cannot be read or saved.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "benchmark/benchmark_records.h"
#include "engine_test_support.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace text = brivane::json;

// These tests run benchmarks through a driver process and compare what a run leaves behind: the
// runtime status in the snapshot, the messages among the driver's lines, the engine's log and the
// result file in the data folder. The fixture prepares the home, the model and the log setting
// before a test body starts a driver. A body first waits for the engine to be ready, then starts
// runs and polls until the active job is gone. Drivers started one after another share the same
// home, so what a later one reports before its first run comes from disk.
class BenchmarkDriver : public ::testing::Test {
 protected:
  void SetUp() override { model_path_ = testing::install_quick_model(home_); }

  fs::path file() const { return home_.data_dir() / "benchmark-latest.json"; }
  std::string read(const fs::path& path) { return platform::read_file(path).value(); }
  // Reads the whole log afresh at every call. A log that does not exist yet gives an empty list,
  // because reading from an unopened stream ends the loop at once.
  std::vector<std::string> engine_log() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static json snapshot(testing::DriverProcess& driver) {
    return driver.call("get_snapshot", json::object())["ok"];
  }
  // The assertions here return from this helper only, so a test goes on after a failed wait, with
  // the failure recorded.
  static void wait_until_ready(testing::DriverProcess& driver) {
    ASSERT_TRUE(driver.wait_for(testing::worker_message("engine_info")));
    ASSERT_EQ(snapshot(driver)["runtime"]["worker"], "ready");
  }
  // Starts a run on the CPU and waits until it has ended, one way or the other; answers the
  // runtime status then.
  static json run_to_the_end(testing::DriverProcess& driver) {
    // A null "ok" says only that the run was accepted. Its outcome shows up later in the runtime
    // status, which is why the snapshot is polled below.
    const json answer = driver.call("start_benchmark", {{"input", {{"device", "cpu"}}}});
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer.dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json runtime;
    do {
      runtime = snapshot(driver)["runtime"];
      // An empty job id marks the end for success and failure alike, so callers tell them apart by
      // the status title. When the 60 seconds run out, the last status read is returned and the
      // caller's checks decide.
      if (runtime["active_job_id"] == "") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return runtime;
  }
  // Gives the first payload of that type as JSON text, or an empty string when this driver has
  // sent none. The event is tested before the payload is touched, since answers to calls are among
  // the lines too and need not have one.
  static std::string worker_payload(testing::DriverProcess& driver, const std::string& type) {
    for (const json& line : driver.lines())
      if (line.value("event", "") == "worker-message" && line["payload"]["type"] == type)
        return line["payload"].dump();
    return {};
  }

  // The order of these members matters: the log path is built from the home, and the environment
  // entry from the log path, so each must be initialised before the next.
  testing::TempHome home_;
  fs::path log_ = home_.root() / "engine.log";
  testing::ScopedEnv log_env_{"BRIVANE_FAKE_ENGINE_LOG", log_.string()};
  fs::path model_path_;
};

TEST_F(BenchmarkDriver, ARunIsSavedLoadedAgainAndExported) {
  // Both values outlive the first driver's block, because the second driver's snapshot, export and
  // history are compared with them.
  std::string saved;
  BenchmarkResult result;
  {
    testing::DriverProcess driver;
    wait_until_ready(driver);
    // Times are whole seconds, so a quick run can give the same number before, during and after.
    // The bounds below are therefore inclusive.
    const uint64_t before = unix_seconds(std::chrono::system_clock::now());
    const json runtime = run_to_the_end(driver);
    const uint64_t after = unix_seconds(std::chrono::system_clock::now());
    EXPECT_EQ(runtime["status_title"], "Benchmark complete");
    EXPECT_EQ(runtime["worker"], "ready");

    // The one request, as the engine read it.
    std::string request;
    for (const auto& line : engine_log())
      if (line.find("benchmark_request") != std::string::npos) request = line;
    // The job id is different for a run and cannot be written into the test, so it is taken from
    // the request itself. The remaining text is then compared exactly, including the alphabetical
    // order of the keys.
    const json sent = json::parse(request);
    const std::string id = sent["data"]["job_id"];
    std::string expected = R"({"data":{"device":"cpu","job_id":")" + id +
                           R"(","model_id":"span_photo_x4","model_name":)";
    // The writer adds the quotes and does the escaping, so the dash in the name and whatever the
    // temporary path contains are spelled as that writer spells them.
    text::append_string(expected, "SPAN 4x NomosUni \u2014 Quick");
    expected += R"(,"model_path":)";
    text::append_string(expected, model_path_.string());
    expected += R"(,"workload":"v2"},"type":"benchmark_request"})";
    EXPECT_EQ(request, expected);

    // The file holds the engine's result with this run's time and its history, byte for byte.
    const json completed = json::parse(worker_payload(driver, "benchmark_completed"));
    ASSERT_EQ(completed["data"]["job_id"], id);
    saved = read(file());
    // The expected file is rebuilt from the message: the engine's result, then one history entry
    // merged in with no earlier result. The entry's time is read back from the file, as the test
    // knows it only within its bounds.
    result = text::from_value<BenchmarkResult>(completed["data"]["result"]).value();
    const auto stored = text::from_json<BenchmarkResult>(saved).value();
    ASSERT_EQ(stored.device_history.size(), 1u) << saved;
    const uint64_t at = stored.device_history[0].completed_at_unix;
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    merge_device_history(result, std::nullopt, at);
    EXPECT_EQ(saved, benchmark_file_text(result));
    EXPECT_EQ(snapshot(driver)["latest_benchmark"], json::parse(saved));
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
  }

  testing::DriverProcess driver;
  // No run has been started in this process, so the result can only have been loaded from the data
  // folder. The snapshot and the export are asked for without waiting for the engine.
  EXPECT_EQ(snapshot(driver)["latest_benchmark"], json::parse(saved));
  const fs::path out = home_.root() / "exports";
  fs::create_directories(out);
  const json exported =
      driver.call("export_benchmark", {{"destination", (out / "run.json").string()}});
  EXPECT_TRUE(exported.contains("ok")) << exported.dump();
  EXPECT_EQ(read(out / "run.json"), saved);
  const json again =
      driver.call("export_benchmark", {{"destination", (out / "run.json").string()}});
  EXPECT_EQ(again["err"], "the chosen benchmark file already exists; choose a new name");
  // Exactly one entry means that neither the export nor the refused repeat left a second file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  // A second run of the same workload replaces the device's entry in the history.
  wait_until_ready(driver);
  EXPECT_EQ(run_to_the_end(driver)["status_title"], "Benchmark complete");
  const auto second = text::from_json<BenchmarkResult>(read(file())).value();
  ASSERT_EQ(second.device_history.size(), 1u);
  // Equal times are allowed because two quick runs can end within the same second. The first run's
  // entry is in the result because it was merged in above.
  EXPECT_GE(second.device_history[0].completed_at_unix, result.device_history[0].completed_at_unix);
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

TEST_F(BenchmarkDriver, AResultThatCannotBeSavedOrReadLeavesTheEngineReady) {
  {
    testing::DriverProcess driver;
    wait_until_ready(driver);
    ASSERT_EQ(run_to_the_end(driver)["status_title"], "Benchmark complete");
    const std::string saved = read(file());
    // Kept from before the failure, so that the checks below can show that both the file and the
    // result in memory stay at the last good run.
    const json latest = snapshot(driver)["latest_benchmark"];

    // The temporary file cannot be written where a folder stands.
    fs::create_directories(home_.data_dir() / "benchmark-latest.json.tmp");
    const json runtime = run_to_the_end(driver);
    EXPECT_EQ(runtime["status_title"], "Benchmark failed");
    EXPECT_TRUE(runtime["status_detail"].get<std::string>().starts_with("I/O error: "))
        << runtime.dump();
    EXPECT_EQ(runtime["worker"], "ready");
    EXPECT_EQ(read(file()), saved);
    EXPECT_EQ(snapshot(driver)["latest_benchmark"], latest);

    // Nothing is stuck: the next run starts and completes.
    fs::remove(home_.data_dir() / "benchmark-latest.json.tmp");
    EXPECT_EQ(run_to_the_end(driver)["status_title"], "Benchmark complete");
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
  }

  // Set only after the first driver has ended and before the next one starts, so the runs above
  // use the engine's normal mode and those below get the changed one.
  testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "benchmark-missing-field");
  testing::DriverProcess driver;
  wait_until_ready(driver);
  const std::string saved = read(file());
  const json latest = snapshot(driver)["latest_benchmark"];
  const json runtime = run_to_the_end(driver);
  EXPECT_EQ(runtime["status_title"], "Benchmark failed");
  EXPECT_EQ(runtime["status_detail"], "invalid JSON: missing field `backend`");
  EXPECT_EQ(runtime["worker"], "ready");
  EXPECT_EQ(read(file()), saved);
  EXPECT_EQ(snapshot(driver)["latest_benchmark"], latest);
  // The unreadable result is not passed on to the page as a completion. The lines belong to this
  // process alone, so the earlier driver's completions cannot be found here.
  EXPECT_EQ(worker_payload(driver, "benchmark_completed"), "");
  // The engine takes the next run.
  EXPECT_EQ(run_to_the_end(driver)["status_title"], "Benchmark failed");
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

// A completed run replaces the result file through a temporary file of its own: whatever was
// placed under a name the save writes or moves is never written through, and the outside file
// keeps every byte.
TEST_F(BenchmarkDriver, ACompletedRunNeverWritesThroughWhatIsPlacedAtItsFiles) {
  testing::DriverProcess driver;
  wait_until_ready(driver);
  const fs::path temp = home_.data_dir() / "benchmark-latest.json.tmp";
  const fs::path previous = home_.data_dir() / "benchmark-latest.json.previous";
  enum class Kind { symbolic, hard, pipe };
  struct Case {
    const char* name;
    fs::path at;
    Kind kind;
  };
  const Case cases[] = {
      {"symbolic link at the temporary file", temp, Kind::symbolic},
      {"hard link at the temporary file", temp, Kind::hard},
      {"pipe at the temporary file", temp, Kind::pipe},
      {"symbolic link at the previous copy", previous, Kind::symbolic},
      {"hard link at the previous copy", previous, Kind::hard},
      {"symbolic link at the result file", file(), Kind::symbolic},
      {"hard link at the result file", file(), Kind::hard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::OutsideFile outside;
    // Clears what the previous case's run left under this name, so that the new object can be
    // placed. A name that is absent is no error, and a link is removed without touching its
    // target.
    fs::remove(c.at);
    // Opening a pipe for writing blocks while nobody reads it, so a save that opened this one
    // would hang and the run would not complete in time.
    if (c.kind == Kind::pipe)
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
    else
      outside.link_at(c.at, "precious bytes", c.kind == Kind::hard);

    ASSERT_EQ(run_to_the_end(driver)["status_title"], "Benchmark complete");
    // A pipe has no outside file to compare. For a hard link, a count of 1 shows that the name in
    // the data folder no longer refers to the outside file; the bytes show that nothing was
    // written through it.
    if (c.kind != Kind::pipe) {
      EXPECT_EQ(testing::read_bytes(outside.path()), "precious bytes");
      EXPECT_EQ(fs::hard_link_count(outside.path()), 1u);
    }
    // The status is taken without following links, so a symbolic link left at the result file
    // would be reported as a link and fail here, even if its target were a regular file.
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(file()), 1u);
    EXPECT_EQ(snapshot(driver)["latest_benchmark"], json::parse(read(file())));
    // Asking for the link's own status also catches a dangling link, which a plain existence check
    // would follow and report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
  }
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

}  // namespace
}  // namespace brivane
