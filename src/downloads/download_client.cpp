/*
 * Builds the HTTP client for model downloads by combining fixed settings (user agent, connect
 * time-out, redirect policy) with the caller's stall bound, extra certificate file and stop flag.
 */
#include "downloads/download_client.h"

#include "downloads/download_rules.h"

namespace brivane {

Result<platform::HttpClient> build_download_client(const DownloadClientOptions& options) {
  platform::HttpClientOptions http;
  http.user_agent = std::string(kDownloadUserAgent);
  http.connect_timeout = std::chrono::seconds(20);
  http.stall_timeout = options.stall_timeout;
  http.redirect_policy = &https_redirect_policy;
  http.extra_ca_file = options.extra_ca_file;
  http.stop = options.stop;
  return platform::HttpClient::create(std::move(http));
}

}  // namespace brivane
