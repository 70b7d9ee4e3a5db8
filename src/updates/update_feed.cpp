/*
 * Asks one address for a release document and decides whether it offers this build something
 * newer. fetch_update_feed checks the endpoint, runs the request with FeedAnswer collecting status
 * and body, then hands both to read_feed_answer, which does no network work itself. An empty
 * optional means no update, while a refusal is a Validation error with text for the user. Versions
 * are compared only after the document's shape has been checked.
 */
#include "updates/update_feed.h"

#include <fmt/format.h>

#include "host/version.h"
#include "json/reader.h"
#include "platform/http_client.h"
#include "updates/semver.h"

namespace brivane {

namespace {

using Json = nlohmann::json;

// Gives failures the Validation kind, which fetch_update_feed tests so that a refusal from
// FeedAnswer keeps its own text without a prefix.
AppError feed_error(std::string text) {
  return AppError::validation(std::move(text));
}

// `visited` holds the first address too: a size of 10 means nine redirects were followed and a
// tenth is allowed, while 11 is refused.
bool https_redirects(std::span<const std::string> visited, std::string_view target) {
  return visited.size() <= 10 && platform::is_https_without_credentials(target);
}

// Null for a missing member and for one that is not text. The pointer borrows from `object`, so it
// must not be used once that value is changed or moved.
const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An entry that names the package: an absolute address and a signature text.
bool names_a_package(const Json& entry) {
  if (!entry.is_object()) return false;
  const std::string* url = text_member(entry, "url");
  // The scheme is not judged here; download_update_file is what insists on https.
  return url && platform::parse_absolute_url(*url) && text_member(entry, "signature");
}

// Reads exactly `count` decimal digits, with no sign or space. Text that is too short gives false
// instead of a read past its end, and `value` has meaning only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must already be 1 to 12, since it indexes the table. 1900 divides by 100 but not by 400,
// so its February has 28 days; that of 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Collects the answer's body, up to the cap.
class FeedAnswer final : public platform::HttpResponseHandler {
 public:
  Status on_head(const platform::HttpResponseHead& head) override {
    status_ = head.status;
    if (head.status >= 300 && head.status < 400) {
      // A redirect that was not followed: one that left https is refused as such.
      // Resolved as the policy saw it: a scheme-relative target can carry credentials too.
      if (auto location = head.header("Location")) {
        const auto resolved = platform::resolve_url(head.url, *location);
        const auto target = resolved ? platform::parse_absolute_url(*resolved)
                                     : std::optional<platform::UrlParts>();
        if (target && target->scheme != "https")
          return fail(feed_error("The update feed redirected to an address that is not https"));
        if (target && (!target->user.empty() || !target->password.empty()))
          return fail(feed_error("The update feed redirected to an address with credentials"));
      }
    }
    // Other statuses pass, even a 3xx with an acceptable target, as when the redirect limit is
    // reached; read_feed_answer then answers kFeedFetchFailed.
    return {};
  }
  Status on_body(std::string_view chunk) override {
    // Tested before appending, so body_ never grows past the cap; exactly 8388608 bytes are still
    // accepted.
    if (body_.size() + chunk.size() > kMaxFeedBytes)
      return fail(feed_error(fmt::format("The update feed's answer is larger than {} MiB",
                                         kMaxFeedBytes / (1024 * 1024))));
    body_.append(chunk);
    return {};
  }

  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

}  // namespace

std::string update_endpoint(std::string_view feed_url, std::string_view channel) {
  while (feed_url.ends_with('/')) feed_url.remove_suffix(1);
  return fmt::format("{}/{}.json", feed_url, channel);
}

bool is_rfc3339_date_time(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The length test has to come before the direct indexing. Twenty is the shortest valid form: 19
  // characters of date and time, then 'Z'.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // In "2024-02-29T12:00:00.5Z" index 19 is the dot, the digits end at 21 on the 'Z', and 22 is
  // the length, so it passes. A dot with no digit after it is refused.
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  if (t[at] != '+' && t[at] != '-') return false;
  int offset_hour, offset_minute;
  // An offset such as "+02:00" is six characters. Requiring the exact length first refuses
  // trailing text and keeps t[at + 3] in range.
  return at + 6 == t.size() && digits(t, at + 1, 2, offset_hour) && t[at + 3] == ':' &&
         digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<std::optional<FeedRelease>> read_feed_answer(long status, std::string_view body,
                                                    const FeedRequest& request) {
  // Answered before the body is parsed, since a 204 carries none and an empty text would fail as
  // JSON.
  if (status == 204) return std::optional<FeedRelease>{};
  if (status < 200 || status > 299) return fail(feed_error(std::string(kFeedFetchFailed)));
  auto parsed = json::parse(body);
  if (!parsed)
    return fail(feed_error("The update feed's answer is not valid JSON: " + parsed.error().text()));
  Json document = std::move(*parsed);
  if (!document.is_object()) return fail(feed_error("The update feed's answer is not a release"));

  const std::string* version = text_member(document, "version");
  // `name` stands in only when `version` is absent; a `version` that is present but not text is an
  // error, not a reason to fall back.
  if (!document.contains("version")) version = text_member(document, "name");
  if (!version) return fail(feed_error("The update feed's release has no version text"));
  auto release_version = parse_semver(*version);
  if (!release_version)
    return fail(feed_error("The update feed's release version is not a semantic version: " +
                           release_version.error()));
  FeedRelease release;
  release.version = *version;
  if (auto it = document.find("notes"); it != document.end() && !it->is_null()) {
    if (!it->is_string()) return fail(feed_error("The update feed's release notes are not text"));
    release.notes = it->get<std::string>();
  }
  if (auto it = document.find("pub_date"); it != document.end() && !it->is_null()) {
    if (!it->is_string() || !is_rfc3339_date_time(it->get_ref<const std::string&>()))
      return fail(
          feed_error("The update feed's release date is not an RFC 3339 date-time: " + it->dump()));
    release.pub_date = it->get<std::string>();
  }
  const Json* entry = nullptr;
  // Entries of other platforms are checked too, and before the versions are compared, so one
  // malformed entry fails the answer even when the release is not newer.
  if (auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object())
      return fail(feed_error("The update feed's release platforms are not an object"));
    for (const auto& [key, value] : platforms->items())
      if (!names_a_package(value))
        return fail(feed_error("The update feed's platform entry `" + key +
                               "` lacks a package address or signature"));
    if (auto it = platforms->find(request.target); it != platforms->end()) entry = &*it;
  } else if (names_a_package(document)) {
    // A release for every platform; it carries no contract for this build.
    entry = &document;
  } else {
    return fail(feed_error("The update feed's release names no package"));
  }

  auto running = parse_semver(request.current_version);
  if (!running)
    return fail(feed_error("The running version is not a semantic version: " + running.error()));
  // An equal version is no update. This comes before the test of `entry`, so a release without
  // this platform is an error only when it is newer.
  if (compare_versions(*release_version, *running) <= 0) return std::optional<FeedRelease>{};
  if (!entry)
    return fail(feed_error(fmt::format(
        "the platform `{}` was not found in the response `platforms` object", request.target)));
  // Both texts are copied before `document` is moved, because `entry` may point at `document`
  // itself. The const [] needs the key to exist, which names_a_package has established.
  release.package_url = (*entry)["url"].get<std::string>();
  release.package_signature = (*entry)["signature"].get<std::string>();
  release.document = std::move(document);
  release.target = request.target;
  release.installer_args = {std::string(kEngineManagedInstallerArg)};
  release.timeout = std::chrono::duration_cast<std::chrono::seconds>(request.timeout);
  return std::optional<FeedRelease>(std::move(release));
}

Result<std::optional<FeedRelease>> fetch_update_feed(const FeedRequest& request) {
  auto endpoint = platform::read_absolute_url(request.endpoint);
  if (!endpoint) return fail(feed_error("Invalid update URL: " + endpoint.error()));
  if (endpoint->scheme != "https") return fail(feed_error(std::string(kFeedEndpointInsecure)));

  platform::HttpClientOptions options;
  options.user_agent = fmt::format("Brivane/{}", kAppVersion);
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = request.timeout;
  options.redirect_policy = &https_redirects;
  options.extra_ca_file = request.extra_ca_file;
  options.stop = request.stop;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail(feed_error("Could not reach the update feed: " + client.error().text()));
  FeedAnswer answer;
  const std::string accept[] = {"Accept: application/json"};
  if (auto got = client->get(request.endpoint, accept, answer); !got) {
    if (got.error().kind() == ErrorKind::Validation) return fail(std::move(got.error()));
    return fail(feed_error("Could not reach the update feed: " + got.error().text()));
  }
  return read_feed_answer(answer.status(), answer.body(), request);
}

}  // namespace brivane
