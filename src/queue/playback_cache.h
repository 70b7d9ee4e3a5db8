#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "base/locked.h"
#include "host/event_sink.h"
#include "platform/process.h"

namespace brivane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A folder made with random characters after a prefix, removed with everything in it when the
// owner lets it go.
class TempFolder {
 public:
  // "PREFIX" followed by 6 random letters and digits, inside `parent`.
  static Result<TempFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

// The registered video comparison: its page-made identifier and the flag that cancels
// everything it started.
struct ComparisonRequest {
  std::string request_id;
  CancelFlag cancel;
};

// The playback copies of this run and the one comparison request that may use them. Lock order:
// conversion_lock, then folder; current_request is never held with either.
struct PlaybackCache {
  Locked<std::optional<TempFolder>> folder;
  Locked<std::optional<ComparisonRequest>> current_request;
  // Held for a whole copy operation, so copies are made one at a time.
  PlainLock conversion_lock;
  // Set once when the cache is closed at shutdown; no copy is made after it.
  std::atomic<bool> closing{false};
  // The files the page may play through the asset scheme (text of the playable paths). Grants
  // last for the rest of the run.
  Locked<std::set<std::string>> allowed_files;
};

// The registry lock, with the poisoned-lock error of every state part.
inline Result<LockGuard<std::optional<ComparisonRequest>>> lock_comparison_tasks(
    PlaybackCache& cache) {
  return lock_state(cache.current_request);
}

// Where progress of one copy goes: the page, tagged with the request and media it belongs to.
struct PlaybackProgress {
  EventSink& sink;
  std::string request_id;
  std::string media_id;
};

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The bounds of copying. Tests shrink them and drive the clock; the program uses the defaults.
struct PlaybackLimits {
  // A new copy is refused once the cache holds more than this.
  std::uint64_t cache_limit = 4 * kGiB;
  // A conversion folder may grow to this much and no further.
  std::uint64_t conversion_budget = 2 * kGiB;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(1800);
  std::chrono::milliseconds poll_interval{100};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The playable copy of `source` (a canonical path) in the cache: reused when present, else made
// by the converter, which is `converter` with "--video-playback-preview SOURCE OUTPUT" appended.
Result<std::filesystem::path> make_playback_copy(
    PlaybackCache& cache, const std::filesystem::path& source,
    const std::filesystem::path& work_dir, platform::SpawnOptions converter,
    const CancelFlag& cancel, const PlaybackProgress& progress, const PlaybackLimits& limits = {});

// The copy's file name: the SHA-256 of path, size and modification time, then ".webm". Only the
// file's metadata is read.
Result<std::string> playback_cache_name(const std::filesystem::path& source);

// The sizes of the regular files directly in `folder`; links and folders count 0, unreadable
// entries and an unlistable folder are skipped.
std::uint64_t directory_size(const std::filesystem::path& folder);

// Runs the converter until it exits, polling for cancellation, the time limit and the
// conversion folder's budget; forwards its progress lines and keeps the start of its errors.
Status run_playback_converter(const platform::SpawnOptions& converter,
                              const std::filesystem::path& conversion_dir, const CancelFlag& cancel,
                              const PlaybackProgress& progress, const PlaybackLimits& limits);

// One converter line as the payload of "video-comparison-progress", or none for a line that is
// not a JSON object (null counts as an empty one).
std::optional<nlohmann::json> progress_payload(std::string_view line, std::string_view request_id,
                                               std::string_view media_id);

// Forwards every readable progress line to the page until the stream ends.
void read_converter_progress(const PlaybackProgress& progress, platform::PipeReader output);

// The first 8 KiB of the error stream as UTF-8 text (empty when not UTF-8); the rest is read
// and dropped so the converter never blocks on a full pipe.
std::string drain_converter_stderr(platform::PipeReader errors);

// Cancels the registered request, waits for a running copy and removes the cache folder; the
// cache makes no copy afterwards. Never fails; calling it again does nothing more.
void close_playback_cache(PlaybackCache& cache);

// The name of a run's cache folder in the work folder starts with this.
inline constexpr std::string_view kPlaybackFolderPrefix = "playback-";

// At start, with the data folder's lock held (so no other process uses them): removes the cache
// folders that an earlier run left in `work_dir` when it was killed, links not followed (a link
// of that name is left alone). Tries every folder; the first failure is the result. A missing
// work folder holds none.
Status remove_left_playback_folders(const std::filesystem::path& work_dir);
// Lets a closed cache make copies again, in a new folder: for an engine started again after a
// shutdown that was called off.
void reopen_playback_cache(PlaybackCache& cache);

}  // namespace brivane
