/*
 * Runs make_playback_copy with shell scripts in place of the real converter and checks what it
 * keeps, refuses, reports and removes. The fixture holds one cache, one cancel flag and one
 * progress sink for the whole test, so a later copy() call sees what earlier ones left behind. A
 * running conversion has a "converting-" folder inside the cache's own folder under work_, and the
 * script's standard output lines become progress events. The cancel and close tests run the copy
 * on a second thread and watch the disk to learn that it has begun.
 */
#include "queue/playback_cache.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace brivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps each event as an object with "name" and "payload". The lock is there because a copy may
// run on another thread, and events() hands out a copy of the list so that the caller reads it
// without the lock.
class CollectingSink : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> held(mutex_);
    events_.push_back({{"name", name}, {"payload", payload}});
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard<std::mutex> held(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

// A converter written as a shell script: $2 is the source and $3 the output, as the engine's
// converter mode receives them after "--video-playback-preview".
platform::SpawnOptions script(const std::string& body) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // With "sh -c", the word after the script becomes $0. The arguments added later therefore start
  // at $1, which is the mode flag; without "converter" here they would all move down by one.
  options.args = {"-c", body, "converter"};
  return options;
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the size and time on disk are settled when this returns.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string error_text(const AppError& e) {
  return format_app_error(e);
}

class PlaybackCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempFolder::create(fs::temp_directory_path(), "playback-test-");
    ASSERT_TRUE(made);
    root_.emplace(std::move(*made));
    // Only named here, not created: conversion_folders() must cope with a work folder that does
    // not exist yet.
    work_ = root().path() / "work";
    source_ = root().path() / "clip.mkv";
    write_file(source_, "source video bytes");
  }

  const TempFolder& root() { return *root_; }

  // Without a source of its own a call converts source_. Tests that need a fresh conversion in the
  // same cache pass another path, since an unchanged source is answered with the kept copy.
  Result<fs::path> copy(const platform::SpawnOptions& converter, const PlaybackLimits& limits = {},
                        const fs::path* source = nullptr) {
    return make_playback_copy(cache_, source ? *source : source_, work_, converter, cancel_,
                              progress_, limits);
  }

  // Empty when the cache has no folder, as after a close. It takes the folder's lock, so a test
  // must not rely on it while a conversion is running.
  fs::path cache_dir() {
    auto folder = lock_state(cache_.folder);
    return folder && **folder ? (**folder)->path() : fs::path();
  }

  // Looks through the work folder without the cache's locks, which a running copy holds.
  std::vector<fs::path> conversion_folders() {
    std::vector<fs::path> found;
    std::error_code ec;
    // Errors go to ec and end the search instead of throwing, because folders can appear and
    // vanish during the walk. Depth 0 is the cache's folder and depth 1 its entries, where the
    // conversion folders lie.
    for (auto it = fs::recursive_directory_iterator(work_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() == 1 && it->path().filename().native().starts_with("converting-"))
        found.push_back(it->path());
    }
    return found;
  }

  // Members are destroyed in reverse order: progress_ goes before the sink it was built with, and
  // cache_ before root_, the folder that holds everything on disk.
  std::optional<TempFolder> root_;
  fs::path work_;
  fs::path source_;
  PlaybackCache cache_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  CollectingSink sink_;
  PlaybackProgress progress_{sink_, "req-1", "media-1"};
};

// Sends one progress line and adds one "run" line to a file beside the source, so a test can count
// both the events and the times the converter really ran.
const std::string kCopy =
    "echo '{\"stage\":\"copy\"}'; echo run >> \"$(dirname \"$2\")/runs\"; "
    "cp \"$2\" \"$3\"";

TEST_F(PlaybackCacheTest, ReusesACopyUntilTheSourceChanges) {
  auto first = copy(script(kCopy));
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(first->parent_path(), cache_dir());
  EXPECT_TRUE(cache_dir().filename().native().starts_with("playback-"));
  EXPECT_EQ(cache_dir().parent_path(), work_);
  EXPECT_EQ(first->filename().native().size(), 64u + 5u);
  EXPECT_TRUE(first->native().ends_with(".webm"));
  EXPECT_EQ(sink_.events().size(), 1u);

  auto again = copy(script(kCopy));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sink_.events().size(), 1u) << "a reused copy sends no progress";

  // A new modification time alone gives a new name; the old copy stays.
  fs::last_write_time(source_, fs::last_write_time(source_) + 1s);
  auto touched = copy(script(kCopy));
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *first);
  write_file(source_, "longer source video bytes");
  fs::last_write_time(source_, fs::last_write_time(*touched));
  auto resized = copy(script(kCopy));
  ASSERT_TRUE(resized);
  EXPECT_NE(*resized, *touched);
  EXPECT_TRUE(fs::exists(*first));
  std::ifstream runs(root().path() / "runs");
  std::string all((std::istreambuf_iterator<char>(runs)), {});
  // Four calls but three runs: the first, the one after the new time and the one after the new
  // size. The second call was answered from the cache.
  EXPECT_EQ(all, "run\nrun\nrun\n");
  EXPECT_TRUE(conversion_folders().empty());
}

TEST_F(PlaybackCacheTest, NameDependsOnPathSizeAndTimeOnly) {
  auto a = playback_cache_name(source_);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *playback_cache_name(source_));
  const fs::path twin = root().path() / "twin.mkv";
  fs::copy_file(source_, twin);
  // The copied file gets a time of its own; with it set back, bytes, size and time all match and
  // only the path differs.
  fs::last_write_time(twin, fs::last_write_time(source_));
  EXPECT_NE(*a, *playback_cache_name(twin));
  auto missing = playback_cache_name(root().path() / "gone.mkv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(PlaybackCacheTest, CacheOfExactlyFourGibibytesStillTakesACopy) {
  auto first = copy(script(kCopy));
  ASSERT_TRUE(first);
  // Sparse filler brings the regular files to exactly 4 GiB; a folder and a link count nothing.
  const std::uint64_t used = directory_size(cache_dir());
  const fs::path filler = cache_dir() / "filler";
  write_file(filler, "");
  fs::resize_file(filler, 4 * kGiB - used);
  fs::create_directory(cache_dir() / "sub");
  fs::create_symlink(filler, cache_dir() / "link");
  ASSERT_EQ(directory_size(cache_dir()), 4 * kGiB);

  const fs::path second = root().path() / "second.avi";
  // The kept copy is 18 bytes, so the filler is 4 GiB less 18. This one byte takes the cache to 4
  // GiB + 1, and the next new source is refused: what counts is the size before a copy, not after
  // it.
  write_file(second, "x");
  auto accepted = copy(script(kCopy), {}, &second);
  ASSERT_TRUE(accepted) << error_text(accepted.error());

  const fs::path third = root().path() / "third.avi";
  write_file(third, "y");
  auto refused = copy(script(kCopy), {}, &third);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()),
            "Playback cache is full. Restart Brivane to clear temporary playback copies; saved "
            "exports remain available.");
  // A full cache still answers for a source it already holds, since that adds nothing.
  auto reused = copy(script(kCopy));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *first);
}

TEST_F(PlaybackCacheTest, ConversionFolderBudgetIsInclusive) {
  PlaybackLimits limits;
  limits.conversion_budget = 1000;
  limits.poll_interval = 10ms;
  struct Case {
    size_t bytes;
    bool allowed;
  };
  for (const Case c : {Case{1000, true}, Case{1001, false}}) {
    SCOPED_TRACE(c.bytes);
    // A source for each case, or the second would be answered with the copy the first one left.
    const fs::path source = root().path() / ("budget-" + std::to_string(c.bytes) + ".mkv");
    write_file(source, "s");
    // Allowed: the copy is kept. Over budget: the converter would run on for 30 s unless stopped.
    const std::string body = "head -c " + std::to_string(c.bytes) + " /dev/zero > \"$3\"; " +
                             (c.allowed ? "sleep 0.3" : "sleep 30");
    auto result = copy(script(body), limits, &source);
    if (c.allowed) {
      ASSERT_TRUE(result) << error_text(result.error());
      EXPECT_EQ(fs::file_size(*result), c.bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_text(result.error()),
                "Playback copy exceeded its disk budget. Open the saved video in an external "
                "player.");
    }
    EXPECT_TRUE(conversion_folders().empty());
  }
}

TEST_F(PlaybackCacheTest, ThirtyMinutesIsAllowedAndAnyMoreIsNot) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool allowed;
  };
  for (const Case c : {Case{1800s, true}, Case{1800s + 1ns, false}}) {
    SCOPED_TRACE(c.elapsed.count());
    PlaybackLimits limits;
    limits.poll_interval = 10ms;
    const auto base = std::chrono::steady_clock::now();
    // Shared, because copies of the clock function must go on with one count, and a lambda that
    // captures by value could not change a plain int.
    auto calls = std::make_shared<int>(0);
    // The first reading is the start; every later one lies `elapsed` after it.
    limits.now = [=] { return (*calls)++ == 0 ? base : base + c.elapsed; };
    const fs::path source = root().path() / ("time-" + std::to_string(c.allowed) + ".mkv");
    write_file(source, "t");
    auto result =
        copy(script(c.allowed ? "sleep 0.2; cp \"$2\" \"$3\"" : "sleep 30"), limits, &source);
    if (c.allowed) {
      EXPECT_TRUE(result) << error_text(result.error());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_text(result.error()),
                "Playback conversion exceeded 30 minutes. Open the saved video in an external "
                "player.");
    }
  }
}

TEST_F(PlaybackCacheTest, ConverterOutcomes) {
  // 200,000 bytes are more than a pipe usually holds: the converter could not reach its exit
  // unless its errors are read while it runs. The message keeps the first 8,192.
  const std::string long_errors = "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 3";
  // 'a' then two-byte characters: the 8,192-byte mark cuts one in half.
  const std::string cut =
      "printf a >&2; i=0; while [ $i -lt 5000 ]; do printf '\\303\\251' >&2; "
      "i=$((i+1)); done; exit 1";
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string prefix = "Could not create a compatible playback copy: ";
  const Case cases[] = {
      {"exit 0 without output", "exit 0", "Playback converter produced no video."},
      {"exit 0 with empty output", ": > \"$3\"", "Playback converter produced no video."},
      {"exit 1 in silence", "exit 1", prefix},
      {"exit 2 with trimmed errors", "printf '  bad stream \\n' >&2; exit 2",
       prefix + "bad stream"},
      {"errors beyond the pipe's size", long_errors, prefix + std::string(8192, 'x')},
      {"a character cut at the mark", cut, prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one source and one cache. That works only because a failed conversion leaves
    // no copy behind for the next case to find.
    auto result = copy(script(c.body));
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), c.message);
    EXPECT_TRUE(conversion_folders().empty());
  }
}

TEST(ProgressPayload, ObjectsAreTaggedAndEverythingElseSkipped) {
  struct Case {
    const char* line;
    std::optional<nlohmann::json> payload;
  };
  // The ids of the request win over ids in the line, and null counts as an object without fields,
  // so both lines give just these two.
  const nlohmann::json ids = {{"request_id", "r"}, {"media_id", "m"}};
  const Case cases[] = {
      {R"({"stage":"decode","frame":3,"total":9})", nlohmann::json{{"stage", "decode"},
                                                                   {"frame", 3},
                                                                   {"total", 9},
                                                                   {"request_id", "r"},
                                                                   {"media_id", "m"}}},
      {"null", ids},
      {R"({"request_id":"other","media_id":7})", ids},
      {"{\"frame\":1}  \t", nlohmann::json{{"frame", 1}, {"request_id", "r"}, {"media_id", "m"}}},
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {"\"text\"", std::nullopt},
      {"", std::nullopt},
      {"{\"frame\":1} x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_payload(c.line, "r", "m"), c.payload);
  }
}

TEST_F(PlaybackCacheTest, UnreadableLinesDoNotStopTheProgress) {
  // A line that is not UTF-8 comes between two good ones, CRLF endings, a last line without its
  // line feed.
  const std::string body =
      "printf '{\"frame\":1}\\r\\n'; printf '{\"stage\":\"\\377\"}\\n'; printf '[1]\\n'; "
      "printf '{\"frame\":2}\\n'; cp \"$2\" \"$3\"; printf '{\"frame\":3}'";
  auto result = copy(script(body));
  ASSERT_TRUE(result) << error_text(result.error());
  std::vector<int> frames;
  for (const auto& e : sink_.events()) {
    EXPECT_EQ(e["name"], "video-comparison-progress");
    EXPECT_EQ(e["payload"]["request_id"], "req-1");
    EXPECT_EQ(e["payload"]["media_id"], "media-1");
    frames.push_back(e["payload"]["frame"]);
  }
  // The third frame is written after the copy and without a line feed, so it arrives only if the
  // output is read to its end and the unfinished line is still taken.
  EXPECT_EQ(frames, (std::vector<int>{1, 2, 3}));
}

TEST_F(PlaybackCacheTest, CancellingStopsTheConverterAndRemovesItsFolder) {
  auto pending =
      std::async(std::launch::async, [&] { return copy(script("echo '{}'; sleep 30")); });
  while (conversion_folders().empty()) std::this_thread::sleep_for(5ms);
  // The folder shows that the conversion has begun, not that the script is running yet; the pause
  // gives it time to start.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  cancel_->store(true);
  auto result = pending.get();
  const auto latency = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), "Playback conversion cancelled.");
  EXPECT_TRUE(conversion_folders().empty());
  // A figure, not a bound: the polling interval is 100 ms.
  RecordProperty(
      "cancel_latency_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  std::printf("cancel latency: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));

  // A flag already set refuses before anything is converted.
  auto refused = copy(script(kCopy));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "Playback conversion cancelled.");
}

TEST_F(PlaybackCacheTest, ClosingDuringAConversionCancelsItAndRemovesTheCache) {
  {
    // The registered request shares cancel_ with the copy below, while close_playback_cache is
    // given only the cache. The block ends first so that the registry's lock is free again.
    auto registry = lock_comparison_tasks(cache_);
    ASSERT_TRUE(registry);
    **registry = ComparisonRequest{"req-1", cancel_};
  }
  auto pending = std::async(std::launch::async, [&] { return copy(script("sleep 30")); });
  while (conversion_folders().empty()) std::this_thread::sleep_for(5ms);
  // Taken from the disk while the conversion runs, since cache_dir() would wait for the lock and
  // the path is gone after the close.
  const fs::path folder = conversion_folders().front().parent_path();
  close_playback_cache(cache_);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), "Playback conversion cancelled.");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(cancel_->load());

  // Closed for good: no copy and no new folder, and a second close changes nothing.
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  auto after = make_playback_copy(cache_, source_, work_, script(kCopy), fresh, progress_);
  ASSERT_FALSE(after);
  EXPECT_EQ(error_text(after.error()), "Playback conversion cancelled.");
  close_playback_cache(cache_);
  EXPECT_TRUE(cache_dir().empty());
}

}  // namespace
}  // namespace brivane
