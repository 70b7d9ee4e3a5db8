#pragma once

// The update feed of one channel: its address, the request, and what its answer means for this
// build (no update, a newer release, or a failure with the text the user sees).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "updates/release_feed.h"

namespace brivane {

inline constexpr std::string_view kFeedFetchFailed =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kFeedEndpointInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The feed's answer is held whole to be read; a larger one is refused.
inline constexpr std::size_t kMaxFeedBytes = 8 * 1024 * 1024;

// The feed base without its trailing slashes, "/", the channel and ".json".
std::string update_endpoint(std::string_view feed_url, std::string_view channel);

struct FeedRequest {
  std::string endpoint;
  // The key of this build's entry under "platforms".
  std::string target;
  // The running version; only a greater release is an update.
  std::string current_version;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<std::filesystem::path> extra_ca_file;
  // The program's closing (AppState::closing), which ends the request.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// What an answer with this status and body means: none for 204 or a release that is not
// greater, the release for a greater one. Failures are Validation errors with the user's text:
// kFeedFetchFailed for a status outside 2xx, the missing-platform text, or ours for a body that
// is not a feed.
Result<std::optional<FeedRelease>> read_feed_answer(long status, std::string_view body,
                                                    const FeedRequest& request);

// GETs the endpoint (Accept: application/json; https only, redirects too, at most ten) and reads
// the answer. An endpoint that is not an absolute https URL is refused before any request.
Result<std::optional<FeedRelease>> fetch_update_feed(const FeedRequest& request);

// An RFC 3339 date-time: date, 'T', time with optional fraction, and 'Z' or an offset.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace brivane
