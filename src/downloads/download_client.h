#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/app_error.h"
#include "platform/http_client.h"

namespace brivane {

struct DownloadClientOptions {
  // PEM certificates trusted besides the system's (a local test server's authority).
  std::optional<std::filesystem::path> extra_ca_file;
  // A server that sends nothing for this long without closing fails the attempt, which is
  // retried; otherwise it would hold the one download slot until the program restarts.
  std::chrono::seconds stall_timeout{60};
  // The program's closing (AppState::closing); see platform::HttpClientOptions::stop.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The client of one model download: its user agent, a 20 s connect time-out, the stall bound
// and https_redirect_policy. Network error when it cannot be built.
Result<platform::HttpClient> build_download_client(const DownloadClientOptions& options = {});

}  // namespace brivane
