#pragma once

// A local HTTPS file server for download tests. Each server makes its own certificate
// authority (written to ca_file() as PEM) and a certificate for 127.0.0.1 and localhost (or a
// given host name, for the wrong-host test). It serves files with Range, follows a script of
// faults per request, records every request, and keeps a plain-HTTP listener whose
// connections it counts: a download must never reach it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivane::testing {

// How one answer departs from the plain one. Consumed by one request to its path.
struct Fault {
  // Answer this status with an empty body (and `location`, when set) instead of the file.
  std::optional<int> status;
  std::string location;
  // Answer 200 with the whole file although a range was asked.
  bool ignore_range = false;
  // Send this Content-Range with the 206 instead of the right one; empty text: none at all.
  std::optional<std::string> content_range;
  // Close the connection after this many body bytes (the head announced them all).
  std::optional<std::uint64_t> drop_after;
  // Send nothing more after this many body bytes, without closing, until the client goes.
  std::optional<std::uint64_t> stall_after;
  // Send nothing at all, not even the head, until the client goes.
  bool stall_before_head = false;
  // Body this many bytes shorter (negative) or longer than the file, announced as such.
  std::int64_t length_change = 0;
  // One more header line in the answer, of this many bytes.
  std::size_t header_padding = 0;

  static Fault answer(int code, std::string location = "") {
    Fault f;
    f.status = code;
    f.location = std::move(location);
    return f;
  }
  static Fault drop(std::uint64_t after) {
    Fault f;
    f.drop_after = after;
    return f;
  }
  static Fault stall(std::uint64_t after) {
    Fault f;
    f.stall_after = after;
    return f;
  }
};

struct ServedRequest {
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> user_agent;
  std::optional<std::string> accept_encoding;
  std::optional<std::string> accept;
};

class HttpsServer {
 public:
  // `cert_host`: the only name the certificate carries instead of 127.0.0.1 and localhost.
  explicit HttpsServer(std::optional<std::string> cert_host = std::nullopt);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // https://127.0.0.1:PORT/path and the plain listener's http://127.0.0.1:PORT/path.
  std::string url(const std::string& path) const;
  std::string plain_url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void serve(const std::string& path, std::string content);
  // Every request to `path` is redirected with `status` to `location`.
  void redirect(const std::string& path, std::string location, int status = 302);
  // The next request to `path` departs from the plain answer as `fault` says; several queue up.
  void push_fault(const std::string& path, Fault fault);

  std::vector<ServedRequest> requests() const;
  std::size_t count_requests(const std::string& path) const;
  std::size_t plain_connections() const { return plain_connections_.load(); }

 private:
  struct Tls;
  void accept_loop();
  void plain_loop();
  void serve_connection(int fd);

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int plain_listener_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> plain_connections_{0};

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<ServedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::thread plain_acceptor_;
};

}  // namespace brivane::testing
