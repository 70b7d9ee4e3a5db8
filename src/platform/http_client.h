#pragma once

// HTTPS GET over libcurl for the downloads of model files and updates: one reusable connection
// handle per client, redirects decided by the caller's policy, bodies streamed to a handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.h"

namespace brivane::platform {

// The head of the answer a request ends with.
struct HttpResponseHead {
  long status = 0;
  // The address that gave this answer, after every redirect that was followed.
  std::string url;
  // In arrival order; names as the server wrote them, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header (name compared without case), only when it is visible ASCII
  // text (tab, space and 0x21-0x7E).
  std::optional<std::string> header(std::string_view name) const;
};

// Receives one request's answer. An error from any call ends the request, and the request
// returns that error as it is.
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;
  // The head of the final answer (a redirect that is not followed is one).
  virtual Status on_head(const HttpResponseHead& head) = 0;
  // The body's bytes in arrival order; the chunk is only valid during the call.
  virtual Status on_body(std::string_view chunk) = 0;
  // Called at least every 200 ms while the request runs, also while nothing arrives, so a
  // cancellation is seen that soon even when the server is silent.
  virtual Status poll() { return {}; }
};

// Whether to follow a redirect: the addresses already visited in this request (the first one
// included) and the redirect's target, resolved to an absolute address.
using RedirectPolicy =
    std::function<bool(std::span<const std::string> visited, std::string_view target)>;

struct HttpClientOptions {
  // Empty: the request carries no User-Agent header.
  std::string user_agent;
  // Time allowed to establish a connection; nothing else about a request is timed, except:
  std::chrono::seconds connect_timeout{20};
  // A request that receives no byte for this long fails with a Network error; zero: never.
  std::chrono::seconds stall_timeout{0};
  // The whole request, every redirect included, fails with a Network error once it has taken
  // this long; zero: never.
  std::chrono::milliseconds total_timeout{0};
  // Without a policy no redirect is followed.
  RedirectPolicy redirect_policy;
  // PEM certificates trusted in addition to the system's authorities.
  std::optional<std::filesystem::path> extra_ca_file;
  // The program's closing, shared by all its requests: once set, a running request ends within
  // a poll (200 ms) and a later one before it connects, each with the Network error
  // kRequestStopped, unless the handler's poll has ended it first with its own error.
  std::shared_ptr<const std::atomic<bool>> stop;
};

inline constexpr std::string_view kRequestStopped = "the request was stopped: Brivane is closing";

class HttpClient {
 public:
  // Fails with a Network error when libcurl cannot be set up or the extra certificates cannot
  // be read.
  static Result<HttpClient> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `url` over HTTPS only, with extra header lines ("Name: value"), which also go with
  // every redirect that is followed. A failed transfer is a Network error; a handler's error is
  // returned unchanged. On success the handler has seen the head and the whole body.
  Status get(const std::string& url, std::span<const std::string> headers,
             HttpResponseHandler& handler);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An absolute URL's parts as curl's URL parser reads it (scheme lower case, any scheme
// accepted); nothing when the text is not an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string user;
  std::string password;
};
std::optional<UrlParts> parse_absolute_url(const std::string& text);
// The same, or the URL parser's description of what is wrong with the text.
std::expected<UrlParts, std::string> read_absolute_url(const std::string& text);

// `location` (absolute, scheme-relative or relative) resolved against the absolute address
// `base`; nothing when either does not parse.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location);

// Whether `url` is an absolute https address without user name or password: the only kind of
// address a redirect may lead to, since credentials in it would be sent to its host.
bool is_https_without_credentials(std::string_view url);

// The status code in decimal, a space and its reason phrase, "<unknown status code>" for a code
// without one: "404 Not Found".
std::string http_status_text(long status);

}  // namespace brivane::platform
