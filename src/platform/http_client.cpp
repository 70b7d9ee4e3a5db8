/*
 * Fetches https URLs with libcurl and hands each answer to a caller's handler, and offers the URL
 * and status-text helpers around that. HttpClient::create sets the options that hold for the
 * client's life; get then runs one transfer per hop and follows redirects itself. During a hop
 * curl calls on_header_line and on_body_bytes, which fill an Exchange and pass the final head and
 * its body on, while run_transfer polls for a stop. An error raised by the handler is stored in
 * the Exchange, since curl's callbacks can return only a count. The curl handles are reused
 * between calls, so one client serves one get at a time.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/path_text.h"

namespace brivane::platform {

namespace {

std::once_flag curl_initialised;
bool curl_ready = false;

// The initialisation runs once for the process, whichever thread comes first, and its outcome is
// kept: after a failure every later call fails too, without another try. Call this before using
// any other curl function.
Status ensure_curl() {
  std::call_once(curl_initialised, [] { curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == 0; });
  if (!curl_ready) return fail(AppError::network("libcurl could not be initialised"));
  return {};
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// curl allocates the text, so it is copied and then released with curl_free. A part the URL does
// not have gives nullopt. With flags 0 the text is not percent-decoded.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Just the codes that send the client to a Location. Others in the 3xx range, such as 304, go to
// the handler as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also loses the line break that curl leaves on a header line: " /a\r\n" becomes "/a".
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// ASCII only and independent of the locale, which is what header names need.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// The first header of that name decides. If its value holds a control character other than tab, or
// a byte from 0x7F up, the answer is nullopt and later headers of the same name are not tried. An
// empty value is returned as an empty string.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!equal_ignoring_case(key, name)) continue;
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      // char may be signed, in which case a byte such as 0xE9 would be negative and compare
      // wrongly.
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
    if (!visible) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Lives on the heap behind a unique_ptr so that its address stays the same when the HttpClient is
// moved: curl keeps pointers to error_text and extra_certificates.
struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* curl = nullptr;
  // Drives the transfer so that the wait for the network wakes every 200 ms: curl's progress
  // callback comes only about once a second while nothing arrives.
  CURLM* multi = nullptr;
  // Must live as long as the curl handle, because on_ssl_context reads them whenever curl sets up
  // a TLS context.
  std::vector<std::unique_ptr<X509, X509Deleter>> extra_certificates;
  char error_text[CURL_ERROR_SIZE] = {};

  // Either handle may be null when create fails halfway. The other members are destroyed after
  // this body, so what curl points to is still there during the clean-up.
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// What one transfer (one hop of a request) has seen so far.
struct Exchange {
  HttpResponseHandler* handler = nullptr;
  const HttpClientOptions* options = nullptr;
  // Borrowed from get: the URLs requested so far in this call, the current one last, for the
  // redirect policy to judge by.
  const std::vector<std::string>* visited = nullptr;
  std::string url;
  HttpResponseHead head;
  // Set once a final head is complete; header lines after that are trailers and are ignored.
  bool head_done = false;
  bool delivered = false;  // the head went to the handler; the body follows it
  // The resolved target when the policy accepted a redirect; get turns it into the next hop.
  std::optional<std::string> follow;
  std::optional<AppError> error;  // the handler's, which ends the request

  // True when `status` is an error, which is then kept for get to return in place of curl's own
  // code.
  bool stop(Status status) {
    if (status) return false;
    error = std::move(status.error());
    return true;
  }

  // The end of a header block: an interim answer starts over, a followed redirect is kept
  // from the handler, anything else is the answer.
  bool finish_head() {
    // For example a 103 block followed by a 200 block: the first is dropped whole, and curl goes
    // on to deliver the second.
    if (head.status >= 100 && head.status < 200) {
      head = HttpResponseHead{};
      return true;
    }
    head_done = true;
    head.url = url;
    // A redirect with no usable Location, with a target that does not resolve, or refused by the
    // policy falls through and reaches the handler as the answer, body included.
    if (is_redirect(head.status) && options->redirect_policy) {
      if (auto location = head.header("Location")) {
        auto target = resolve_url(url, *location);
        if (target && options->redirect_policy(*visited, *target)) {
          follow = std::move(*target);
          return true;
        }
      }
    }
    delivered = true;
    // False here makes on_header_line return 0, which ends the transfer.
    return !stop(handler->on_head(head));
  }
};

// curl calls this with one whole header line at a time, not ended by a NUL. Returning the line's
// length means "go on"; any other count aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (x.head_done) return line.size();  // trailers
  // A status line begins a new block, so whatever an earlier block left is dropped.
  if (line.starts_with("HTTP/")) {
    x.head = HttpResponseHead{};
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      // Reads at most three digits after the first space: in "HTTP/1.1 404 Not Found" the space is
      // at 8 and positions 9 to 11 give 404. Without a space or digits the status stays 0.
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    x.head.status = status;
    return line.size();
  }
  // The blank line ends the block. Lines with no colon are skipped further down.
  if (line == "\r\n" || line == "\n") return x.finish_head() ? line.size() : 0;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    x.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_blanks(line.substr(colon + 1))));
  return line.size();
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!x.delivered) return length;  // the body of a redirect that is followed
  if (x.stop(x.handler->on_body(std::string_view(data, length)))) return CURL_WRITEFUNC_ERROR;
  return length;
}

// The longest wait between two looks at the stop conditions; network activity ends the wait
// sooner.
constexpr int kPollMilliseconds = 200;

// Without a stop flag in the options, only the handler's poll can end a request early.
bool stop_requested(const HttpClientOptions& options) {
  return options.stop && options.stop->load();
}

// The handler's poll first, so that a handler that knows why the program stops says so; then
// the program's closing.
bool polled_to_stop(Exchange& x) {
  if (x.stop(x.handler->poll())) return true;
  if (!stop_requested(*x.options)) return false;
  x.error = AppError::network(std::string(kRequestStopped));
  return true;
}

// Runs one hop on the multi handle until curl has finished it or the handler's poll or the
// program's closing stops it, whichever comes first; the result of the transfer, or
// CURLE_ABORTED_BY_CALLBACK after a stop (its error kept in the exchange).
CURLcode run_transfer(CURLM* multi, CURL* curl, Exchange& x) {
  // Asked before the handle is added, so a program that is already closing opens no connection.
  if (polled_to_stop(x)) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // Leaves the loop instead of returning, because the handle must still be removed below.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // The queue is read to its end. The result is copied out at once, since the message is curl's
    // and does not outlive the removal of the handle.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    // Tested before the poll, so a transfer that has finished keeps its own result even if a stop
    // is requested at that moment.
    if (done) break;
    // A handler that refused a header or a chunk has ended the hop through curl already.
    if (!x.error && polled_to_stop(x)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Needed after each way out of the loop: the next hop adds the same handle again, and curl
  // refuses one that is still added.
  curl_multi_remove_handle(multi, curl);
  return result;
}

// curl calls this for a new TLS context before the handshake. The certificates join those already
// in the store instead of replacing them, and the store takes its own reference, so `extra` keeps
// its ownership.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto& extra = *static_cast<const std::vector<std::unique_ptr<X509, X509Deleter>>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  // A certificate the store already holds is refused; that changes nothing.
  for (const auto& cert : extra) X509_STORE_add_cert(store, cert.get());
  // OpenSSL keeps errors in a queue per thread, and one left here could be taken for the failure
  // of a later TLS call.
  ERR_clear_error();
  return CURLE_OK;
}

Result<std::vector<std::unique_ptr<X509, X509Deleter>>> read_certificates(
    const std::filesystem::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return fail(AppError::network("cannot read the certificates in " + path_to_text(file)));
  std::vector<std::unique_ptr<X509, X509Deleter>> certificates;
  // PEM_read_X509 passes over text and blocks of other kinds, and returns null when it finds no
  // further certificate. The end of the file also leaves an error in OpenSSL's queue, hence the
  // clearing below.
  while (X509* cert = PEM_read_X509(in.get(), nullptr, nullptr, nullptr))
    certificates.emplace_back(cert);
  ERR_clear_error();
  if (certificates.empty())
    return fail(AppError::network("no PEM certificate in " + path_to_text(file)));
  return certificates;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not inline because unique_ptr needs the complete Impl to destroy it.
HttpClient::~HttpClient() = default;
// A client that was moved from has no Impl, so get must not be called on it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  // Comes before curl_easy_init, which would otherwise do the global set-up itself, outside the
  // call_once.
  TRY(ensure_curl());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.extra_ca_file) {
    TRY_ASSIGN(impl->extra_certificates, read_certificates(*impl->options.extra_ca_file));
  }
  impl->curl = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->curl || !impl->multi)
    return fail(AppError::network("libcurl could not create a transfer handle"));
  CURL* c = impl->curl;
  const auto& o = impl->options;
  // Options that stay for the client's life; those that change per hop are set in get. The chain
  // stops at the first one curl refuses. curl_easy_setopt is variadic and reads a long, hence the
  // casts and L suffixes. NOSIGNAL keeps curl from using signals for timeouts, which matters with
  // threads. An empty user agent becomes null, so no such header is sent. The two verify options
  // demand a trusted chain and a certificate that matches the host name.
  bool ok = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            // Our own loop follows redirects: curl could neither answer with the redirect that
            // ends a long chain nor stop quietly at a plain-http target.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT,
                             o.user_agent.empty() ? nullptr : o.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                             static_cast<long>(o.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error_text) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header_line) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body_bytes) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // A stall_timeout of zero or less leaves the check off.
  if (ok && o.stall_timeout.count() > 0) {
    // Less than one byte a second for the whole bound: nothing arrived.
    ok = curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count())) ==
             CURLE_OK;
  }
  if (ok && !impl->extra_certificates.empty()) {
    // The pointer goes to the vector inside Impl, which must not be replaced while the handle
    // lives.
    ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &impl->extra_certificates) == CURLE_OK;
  }
  if (!ok) return fail(AppError::network("libcurl refused a transfer option"));
  return HttpClient(std::move(impl));
}

// Success means that an answer was delivered, not that its status was good: a 404 reaches on_head
// like a 200, and judging it is left to the handler. Only a followed redirect starts another hop.
Status HttpClient::get(const std::string& url, std::span<const std::string> headers,
                       HttpResponseHandler& handler) {
  CURL* c = impl_->curl;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, &curl_slist_free_all);
  for (const auto& line : headers) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return fail(AppError::network("out of memory for a request header"));
    // curl_slist_append returns the same head pointer once the list has an entry. Without the
    // release, reset would free the list it has just been given. If the append fails, the old list
    // still belongs to `list` and is freed on return.
    list.release();
    list.reset(grown);
  }
  // Starts with the first URL, so after two followed redirects it holds three entries.
  std::vector<std::string> visited{url};
  std::string current = url;
  const auto total = impl_->options.total_timeout;
  // One deadline covers all hops: with a total of 30 s, a first hop of 12 s leaves the second at
  // most 18000 ms. The steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + total;
  for (;;) {
    long remaining_ms = 0;  // curl's "no limit"
    if (total.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left counts as 0 and fails here. Passed on to curl,
      // that 0 would mean no limit at all.
      if (left.count() <= 0) return fail(AppError::network("the request timed out"));
      remaining_ms = static_cast<long>(left.count());
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining_ms);
    // Fresh for each hop, so no head, target or error carries over from the redirect before.
    Exchange x;
    x.handler = &handler;
    x.options = &impl_->options;
    x.visited = &visited;
    x.url = current;
    // Emptied so that a message from an earlier transfer is not reported for this one.
    impl_->error_text[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    const CURLcode rc = run_transfer(impl_->multi, c, x);
    // The list and the exchange end with this call; the handle must not keep them.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // Looked at before the code from curl, which after a refusal says only that a callback aborted
    // or failed.
    if (x.error) return fail(std::move(*x.error));
    if (rc != CURLE_OK) {
      // curl ends a header line beyond its limit as if memory ran out.
      if (rc == CURLE_OUT_OF_MEMORY && !x.head_done)
        return fail(AppError::network("the server's response header was too large"));
      // curl does not fill the buffer for every error, so the general text for the code stands in
      // when it is empty.
      const std::string detail = impl_->error_text;
      return fail(AppError::network(detail.empty() ? curl_easy_strerror(rc) : detail));
    }
    if (x.follow) {
      // Copied into the list first, because the next line moves the string away.
      visited.push_back(*x.follow);
      current = std::move(*x.follow);
      continue;
    }
    // A transfer can end well for curl without a final head having reached the handler, so
    // CURLE_OK alone is not taken as an answer.
    if (!x.delivered) return fail(AppError::network("the server sent no response head"));
    return {};
  }
}

// Schemes that curl cannot transfer are accepted, as the flag asks, but text with no scheme is an
// error, because no default is allowed. Parts that are absent come back as empty strings; on
// failure the result is curl's reason.
std::expected<UrlParts, std::string> read_absolute_url(const std::string& text) {
  if (auto ready = ensure_curl(); !ready) return std::unexpected(ready.error().text());
  CurlUrl url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts parts;
  parts.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  parts.user = url_part(url.get(), CURLUPART_USER).value_or("");
  parts.password = url_part(url.get(), CURLUPART_PASSWORD).value_or("");
  return parts;
}

std::optional<UrlParts> parse_absolute_url(const std::string& text) {
  auto parts = read_absolute_url(text);
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

// Setting a second URL on a handle that holds one resolves it against the first: from the path
// /a/b, "../c" leads to /c and "c" to /a/c. An absolute location replaces the base altogether,
// scheme and host included, so the caller must judge the result.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  if (!ensure_curl()) return std::nullopt;
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  return url_part(url.get(), CURLUPART_URL);
}

// Text that does not parse is a no. Either a user or a password is enough to refuse.
bool is_https_without_credentials(std::string_view url) {
  auto parts = parse_absolute_url(std::string(url));
  return parts && parts->scheme == "https" && parts->user.empty() && parts->password.empty();
}

// The number is always shown, even without a known phrase: 599 gives "599 <unknown status code>".
// The view is valid throughout because it refers only to string literals.
std::string http_status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non-Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 425:
      phrase = "Too Early";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      phrase = "<unknown status code>";
      break;
  }
  return std::to_string(status) + " " + std::string(phrase);
}

}  // namespace brivane::platform
