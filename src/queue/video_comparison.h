#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "json/record.h"
#include "queue/playback_cache.h"

namespace brivane {

// The two playable files of a before/after video comparison.
struct PlaybackInfo {
  std::string playback_note;
  std::string original_path;
  std::string enhanced_path;
  // The page forms asset URLs itself; these stay absent.
  std::optional<std::string> original_url;
  std::optional<std::string> enhanced_url;
};

constexpr auto json_record(json::Tag<PlaybackInfo>) {
  using P = PlaybackInfo;
  return json::record<P>("PlaybackInfo", json::field("playback_note", &P::playback_note),
                         json::field("original_path", &P::original_path),
                         json::field("enhanced_path", &P::enhanced_path),
                         json::field("original_url", &P::original_url).optional(),
                         json::field("enhanced_url", &P::enhanced_url).optional());
}

inline constexpr std::string_view kPlaybackNote =
    "Compatible SDR playback copy · up to 1280 px. Source and saved export are unchanged.";

// Registers a new comparison request in place of the current one, which is cancelled; answers
// the new request's cancel flag.
Result<CancelFlag> begin_video_comparison(PlaybackCache& cache, std::string_view request_id);

// Cancels the registered request when its identifier matches; anything else changes nothing.
Status cancel_video_comparison(PlaybackCache& cache, std::string_view request_id);

// The media's video and its latest completed output in playable form, copies made where the
// page cannot play the container (or for both when `force_compatible`). Blocks while copying.
Result<PlaybackInfo> prepare_playback_pair(AppState& state, AppHandle& app,
                                           std::string_view media_id, std::string_view request_id,
                                           bool force_compatible, const CancelFlag& cancel);

// The whole command: registration, then the preparation.
Result<PlaybackInfo> prepare_video_comparison(AppState& state, AppHandle& app,
                                              std::string_view media_id,
                                              std::string_view request_id, bool force_compatible);

// Whether the page needs a copy to play this file: anything but .mp4, .mov and .m4v (any case).
bool needs_playback_copy(const std::filesystem::path& path);

// Lets the page read these files through the asset scheme for the rest of the run.
Status allow_preview_files(PlaybackCache& cache, const std::filesystem::path& source,
                           const std::optional<std::filesystem::path>& enhanced);

// Whether the asset scheme may serve this file (a playable path granted before, exact text).
bool is_preview_file_allowed(PlaybackCache& cache, std::string_view path);

// The file the asset scheme may serve for a requested absolute path: the request's canonical
// path when it names a granted file (a grant is compared by its canonical path too), else none.
// Relative and missing paths are never served.
std::optional<std::filesystem::path> granted_preview_file(PlaybackCache& cache,
                                                          const std::filesystem::path& requested);

}  // namespace brivane
