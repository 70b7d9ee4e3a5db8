/*
 * Builds the address of the update count and sends it as a single GET. update_count_address()
 * checks the values and the endpoint first and gives nothing when one does not fit;
 * send_update_count_request() takes the finished address as it is and checks nothing again.
 * Failures in sending are dropped, so callers get no sign of them.
 */
#include "updates/update_count.h"

#include <fmt/format.h>

#include "platform/http_client.h"

namespace brivane {

namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The count's answer is never looked at.
class Ignored final : public platform::HttpResponseHandler {
 public:
  Status on_head(const platform::HttpResponseHead&) override { return {}; }
  Status on_body(std::string_view) override { return {}; }
};

}  // namespace

bool is_count_value(std::string_view value) {
  if (value.empty() || value.size() > 80) return false;
  for (char c : value)
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Works byte by byte, so a multi-byte character becomes several %XX groups. A '+' must be escaped,
// since it stands for a space in this encoding: "1.2.0+5" becomes "1.2.0%2B5".
std::string form_encode(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::optional<std::string> update_count_address(const std::string& endpoint,
                                                std::string_view version, std::string_view target,
                                                std::string_view channel) {
  if (!is_count_value(version) || !is_count_value(target) || !is_count_value(channel))
    return std::nullopt;
  auto parts = platform::parse_absolute_url(endpoint);
  // The scheme is checked here because the sending function does not look at it.
  if (!parts || parts->scheme != "https") return std::nullopt;
  // The endpoint carries no query of its own; a fragment would swallow ours.
  if (endpoint.find_first_of("?#") != std::string::npos) return std::nullopt;
  return fmt::format("{}?v={}&t={}&c={}", endpoint, form_encode(version), form_encode(target),
                     form_encode(channel));
}

void send_update_count_request(const std::string& address,
                               const std::optional<std::filesystem::path>& extra_ca_file,
                               std::shared_ptr<const std::atomic<bool>> stop,
                               std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.user_agent = std::string(kCountUserAgent);
  // Whole seconds, rounded down: 1500 ms gives 1 s to connect, while the total keeps its
  // milliseconds.
  options.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  options.total_timeout = timeout;
  options.extra_ca_file = extra_ca_file;
  options.stop = std::move(stop);
  // No redirect policy: a redirect is an answer like any other.
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return;
  Ignored ignored;
  (void)client->get(address, {}, ignored);
}

}  // namespace brivane
