// The device history of successive runs, the latest result's file (load and save) and the
// export file.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "benchmark/benchmark_records.h"
#include "platform/files.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// A measurement told apart by its score; `at` is its completion time.
BenchmarkDeviceResult measured(const std::string& device, double score, uint64_t at = 0) {
  // Fields not set here keep their defaults; the merge tests look only at the device, the score
  // and the time.
  BenchmarkDeviceResult d;
  d.device = device;
  // Any id other than "cpu" is typed "gpu", so "cuda", "vulkan" and made-up ids such as "bogus"
  // share one type.
  d.device_type = device == "cpu" ? "cpu" : "gpu";
  d.device_name = device;
  d.score = score;
  d.completed_at_unix = at;
  return d;
}

// Builds a result with just the members the merge tests vary. Both lists are taken by value and
// moved in, so the caller's lists are not shared with the result.
BenchmarkResult run(const std::string& workload, std::vector<BenchmarkDeviceResult> devices,
                    std::vector<BenchmarkDeviceResult> history = {}) {
  BenchmarkResult r;
  r.workload_version = workload;
  r.device_results = std::move(devices);
  r.device_history = std::move(history);
  return r;
}

// The part of a device result the merge tests compare. The defaulted equality lets EXPECT_EQ
// compare whole vectors, so a wrong count or order fails as well as a wrong value.
struct Entry {
  std::string device;
  double score;
  uint64_t at;
  bool operator==(const Entry&) const = default;
};

// Keeps the order of the list, which is how the sorting of the history gets checked.
std::vector<Entry> entries(const std::vector<BenchmarkDeviceResult>& list) {
  std::vector<Entry> out;
  for (const auto& d : list) out.push_back({d.device, d.score, d.completed_at_unix});
  return out;
}

// Each case merges at time 100. In the expected lists 100 therefore marks a measurement of this
// run, while 5 or 6 marks one carried over from the previous result.
TEST(BenchmarkHistory, MergeKeepsTheLatestMeasurementOfEachDevice) {
  const std::string v2 = "brivane-benchmark-v2";
  struct Case {
    const char* name;
    std::optional<BenchmarkResult> previous;
    BenchmarkResult result;
    std::vector<Entry> results;  // device_results after the merge
    std::vector<Entry> history;
  };
  // Latest means newest, not best. In the third case the previous cpu score 4 at time 5 gives way
  // to score 1 at time 100, while vulkan, not measured this time, stays with score 3 at time 5.
  // The results keep the order of the run; only the history is sorted by device.
  const std::vector<Case> cases = {
      {"first run: this run's devices, sorted",
       std::nullopt,
       run(v2, {measured("cuda", 2), measured("cpu", 1)}),
       {{"cuda", 2, 100}, {"cpu", 1, 100}},
       {{"cpu", 1, 100}, {"cuda", 2, 100}}},
      {"another workload starts afresh",
       run("brivane-benchmark-v1", {measured("cuda", 9, 5)}, {measured("cuda", 9, 5)}),
       run(v2, {measured("cpu", 1)}),
       {{"cpu", 1, 100}},
       {{"cpu", 1, 100}}},
      {"an empty history falls back to the previous device results",
       run(v2, {measured("vulkan", 3, 5), measured("cpu", 4, 5)}),
       run(v2, {measured("cpu", 1)}),
       {{"cpu", 1, 100}},
       {{"cpu", 1, 100}, {"vulkan", 3, 5}}},
      {"the previous history wins over its device results",
       run(v2, {measured("ignored", 7, 5)}, {measured("cpu", 4, 5), measured("xpu", 6, 6)}),
       run(v2, {measured("cpu", 1)}),
       {{"cpu", 1, 100}},
       {{"cpu", 1, 100}, {"xpu", 6, 6}}},
      {"devices differing only in case are two devices, upper case first",
       run(v2, {}, {measured("cuda", 4, 5)}),
       run(v2, {measured("CUDA", 1)}),
       {{"CUDA", 1, 100}},
       {{"CUDA", 1, 100}, {"cuda", 4, 5}}},
      {"a prefix sorts first",
       run(v2, {}, {measured("cuda:1", 4, 5)}),
       run(v2, {measured("cuda", 1)}),
       {{"cuda", 1, 100}},
       {{"cuda", 1, 100}, {"cuda:1", 4, 5}}},
      {"one device twice in a run: both results stay, the later one in the history",
       std::nullopt,
       run(v2, {measured("cpu", 1), measured("cpu", 2)}),
       {{"cpu", 1, 100}, {"cpu", 2, 100}},
       {{"cpu", 2, 100}}},
      {"a history the engine sent is discarded",
       std::nullopt,
       run(v2, {measured("cpu", 1, 42)}, {measured("bogus", 1, 42)}),
       {{"cpu", 1, 100}},
       {{"cpu", 1, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge changes its first argument in place and the cases are const, so it works on a
    // copy.
    BenchmarkResult result = c.result;
    const std::optional<BenchmarkResult> previous = c.previous;
    // The time given here replaces whatever time the measurements carried: the last case sends 42
    // and expects 100 in both lists.
    merge_device_history(result, previous, 100);
    EXPECT_EQ(entries(result.device_results), c.results);
    EXPECT_EQ(entries(result.device_history), c.history);
    // The previous result is only read. This comparison would catch a merge that moved entries out
    // of it.
    EXPECT_EQ(previous, c.previous);
  }
}

// The result is unsigned, so a negative count of seconds would wrap to a huge number; times before
// the epoch are clamped to 0 instead.
TEST(BenchmarkHistory, AClockBefore1970StampsZero) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch - seconds(90)), 0u);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0u);
  // Part seconds are dropped, not rounded: 1999 ms gives 1.
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1765000000)), 1765000000u);

  // The measurements start at 77, so the zeros expected below must have been written by the merge
  // and cannot be values it left alone.
  BenchmarkResult result = run("v2", {measured("cpu", 1, 77), measured("cuda", 2, 77)});
  merge_device_history(result, std::nullopt, unix_seconds(epoch - hours(24)));
  EXPECT_EQ(entries(result.device_results), (std::vector<Entry>{{"cpu", 1, 0}, {"cuda", 2, 0}}));
}

// Gives each test a folder of its own, named with a new UUID so that parallel runs do not meet,
// and removes it afterwards.
class BenchmarkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("benchmark-file-" + new_uuid_v4());
    fs::create_directories(root_);
    // The "zudu" folder is not created here, so a save has to make it; tests that place a file by
    // hand get it from write().
    file_ = root_ / "zudu" / "benchmark-latest.json";
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0755);
    // Entries can be removed only from a folder that is writable, so the mode is set before this
    // call.
    fs::remove_all(root_);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the caller reads it. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) { return platform::read_file(path).value(); }
  // Lists whatever lies beside the result file, so a leftover temporary or previous copy shows up
  // as an extra name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
      out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same score gives an equal result each time, so tests can compare a loaded file with a
  // fresh sample.
  static BenchmarkResult sample(double score) {
    BenchmarkResult r = run("brivane-benchmark-v2", {measured("cpu", score, 1765000000)});
    r.backend = "b";
    r.score = score;
    // Fills the device history from the one device result, so both lists have an entry in the
    // saved text.
    merge_device_history(r, std::nullopt, 1765000000);
    return r;
  }

  fs::path root_;
  fs::path file_;
};

TEST_F(BenchmarkFile, LoadAcceptsOneResultWithWhiteSpaceAroundIt) {
  const std::string text = benchmark_file_text(sample(1.5));
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  };
  // The array form has 17 elements and ends with the score; later members take their defaults. In
  // the encoding case the byte C3 must be followed by a continuation byte, which 28 is not. The
  // last case puts a null "stable" into the first device, which shows that one bad nested record
  // rejects the whole file.
  const Case cases[] = {
      {"as saved", text, true},
      {"white space around it", " \r\n\t" + text + "\n \t\r\n", true},
      {"the array form", R"(["v","b","cpu","m","M",4,1,1,1,1,1,1,1,1,1,null,1.5])", true},
      {"a byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"trailing text", text + "x", false},
      {"a second value", text + "{}", false},
      {"empty", "", false},
      {"only white space", " \n", false},
      {"not UTF-8", text.substr(0, text.size() - 1) + ",\"extra\":\"\xC3\x28\"}", false},
      {"a duplicate field", "{\"score\":1," + text.substr(1), false},
      {"a required field missing", R"({"workload_version":"v"})", false},
      {"one bad device",
       text.substr(0, text.find("\"device_name\"")) + "\"stable\": null," +
           text.substr(text.find("\"device_name\"")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file_, c.bytes);
    const auto loaded = load_benchmark_result(file_);
    EXPECT_EQ(loaded.has_value(), c.loads);
    // Loading never moves, removes or rewrites the file.
    EXPECT_EQ(read(file_), c.bytes);
    EXPECT_EQ(names(), std::vector<std::string>{"benchmark-latest.json"});
  }
  // The loop ends with a rejected text in the file, so the good one goes back before the loaded
  // value is compared in full.
  write(file_, text);
  EXPECT_EQ(load_benchmark_result(file_), sample(1.5));
  fs::remove(file_);
  // A missing file gives the same empty answer as a rejected one.
  EXPECT_EQ(load_benchmark_result(file_), std::nullopt);
}

TEST_F(BenchmarkFile, SaveReplacesTheFileAndLeavesNoSiblings) {
  // The data folder does not exist yet: it is made with its parents.
  ASSERT_TRUE(save_benchmark_result(file_, sample(1.0)));
  EXPECT_EQ(read(file_), benchmark_file_text(sample(1.0)));
  // A copy left over from an interrupted swap goes with the next save.
  write(root_ / "zudu" / "benchmark-latest.json.previous", "stale");
  ASSERT_TRUE(save_benchmark_result(file_, sample(2.0)));
  EXPECT_EQ(read(file_), benchmark_file_text(sample(2.0)));
  // After a successful save neither the temporary file nor the previous copy may remain.
  EXPECT_EQ(names(), std::vector<std::string>{"benchmark-latest.json"});
  EXPECT_EQ(load_benchmark_result(file_), sample(2.0));
}

// A save that fails must leave the earlier bytes readable under the same name.
TEST_F(BenchmarkFile, AFailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(save_benchmark_result(file_, sample(1.0)));
  const std::string before = read(file_);
  // The temporary file cannot be written where a folder stands.
  fs::create_directories(root_ / "zudu" / "benchmark-latest.json.tmp");
  const Status saved = save_benchmark_result(file_, sample(2.0));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read(file_), before);
  // The old file must not be left set aside under the other name.
  EXPECT_FALSE(fs::exists(root_ / "zudu" / "benchmark-latest.json.previous"));
}

// --- Export ---

Result<bool> link_unsupported(const fs::path&, const fs::path&) {
  // Passed as the link step of the export, this acts like a file system without hard links, where
  // link() reports EPERM.
  return fail(AppError::io_errno(EPERM));
}

// Another program creates the destination just before the link.
Result<bool> link_after_a_racer(const fs::path&, const fs::path& destination) {
  // The stream closes at the end of this statement, so the other program's bytes are in place
  // before the link step answers. Returning false makes the export report that the name is taken.
  std::ofstream(destination) << "theirs";
  return false;
}

TEST_F(BenchmarkFile, ExportChecksTheDestinationInOrder) {
  fs::create_directories(root_ / "out" / "folder");
  write(root_ / "out" / "taken.json", "keep me");
  const fs::path out = root_ / "out";
  struct Case {
    const char* name;
    fs::path destination;
    const char* error;
  };
  // The file name is checked before the folder: "folder/.." exists, yet the error is about the
  // name. The folder is checked next, and it must be a real folder, since "taken.json/run.json"
  // fails there too. A bare name has an empty parent path, which does not count as the current
  // folder.
  const Case cases[] = {
      {"the root", "/", "choose a benchmark JSON filename"},
      {"a path ending in ..", out / "folder" / "..", "choose a benchmark JSON filename"},
      {"a path ending in a separator", out / "run.json/", "choose a benchmark JSON filename"},
      {"a bare file name", "run.json", "benchmark destination folder does not exist"},
      {"a missing folder", out / "missing" / "run.json",
       "benchmark destination folder does not exist"},
      {"a file as the folder", out / "taken.json" / "run.json",
       "benchmark destination folder does not exist"},
      {"an existing file", out / "taken.json",
       "the chosen benchmark file already exists; choose a new name"},
      {"an existing folder", out / "folder",
       "the chosen benchmark file already exists; choose a new name"},
      {"a name that is not UTF-8", out / "r\xFFn.json", "benchmark destination is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status exported = write_new_benchmark_file(c.destination, "{}");
    ASSERT_FALSE(exported);
    // Compares the whole error, not only its text.
    EXPECT_EQ(exported.error(), validation_error(c.error));
  }
  EXPECT_EQ(read(out / "taken.json"), "keep me");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // No refused export may leave a file behind, temporary or not.
  EXPECT_EQ(left, (std::vector<std::string>{"folder", "taken.json"}));
}

TEST_F(BenchmarkFile, ExportCreatesANewFileOrNothing) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  const std::string text = benchmark_file_text(sample(1.0));
  // Any extension, or none.
  ASSERT_TRUE(write_new_benchmark_file(out / "run", text));
  EXPECT_EQ(read(out / "run"), text);
  // The second export carries other bytes, so an overwrite would show in the next read.
  const Status again = write_new_benchmark_file(out / "run", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the chosen benchmark file already exists; choose a new name");
  EXPECT_EQ(read(out / "run"), text);

  const Status unsupported = write_new_benchmark_file(out / "a.json", text, link_unsupported);
  ASSERT_FALSE(unsupported);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(format_app_error(unsupported.error()).rfind("I/O error: Operation not permitted", 0),
            0u);
  // The name is free when the export checks it and taken by the time it links, so only the link
  // step can notice.
  const Status raced = write_new_benchmark_file(out / "b.json", text, link_after_a_racer);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().text(), "the chosen benchmark file already exists; choose a new name");
  EXPECT_EQ(read(out / "b.json"), "theirs");

  // Neither a temporary file nor a failed destination stays behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // "b.json" is the other program's file and "run" the first export; "a.json" was never created.
  EXPECT_EQ(left, (std::vector<std::string>{"b.json", "run"}));
}

}  // namespace
}  // namespace brivane
