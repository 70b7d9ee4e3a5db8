/*
 * Runs an HTTPS server on loopback inside the test process, with a certificate authority made
 * afresh for each instance. The constructor prepares certificates, TLS context and two listeners,
 * then starts one accepting thread per listener; each TLS connection gets a further thread that
 * answers requests in a loop until the peer leaves, a fault ends it or the server stops. Tests
 * register files, redirects and faults from their own thread, so those maps, the request log and
 * the connection lists share one mutex. Shutdown combines a flag that the polling loops check with
 * a socket shutdown for threads blocked in OpenSSL.
 */
#include "fakes/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "base/uuid.h"

namespace brivane::testing {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// Appends one extension from its OpenSSL configuration text. X509_add_ext stores a copy, so the
// extension built here is still freed here.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (itself when none): an authority, or a server
// certificate with the given subject alternative names.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, const std::string& alt_names) {
  Cert cert(X509_new());
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive in DER without an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity begins an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to read: "hash" needs the subject's
  // public key, set above, and "keyid" copies the issuer's subject key identifier. An authority
  // stands as its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const bool authority = issuer == nullptr;
  add_extension(cert.get(), &ctx, NID_basic_constraints,
                authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage,
                authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!authority) {
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names.c_str());
  }
  // Signing comes last because the signature covers every field and extension set before it.
  // Without an issuer key the certificate signs itself. X509_sign returns the signature's size, or
  // zero on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Returns a listening socket that the caller must close and stores its port in `port`. Binding to
// port 0 lets the kernel pick a free one, so servers in parallel tests don't collide; getsockname
// then tells which it was.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(fd, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for a connection while the server runs; -1 once it stops.
int accept_while(int listener, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{listener, POLLIN, 0};
    // The 100 ms limit bounds how long a stop goes unnoticed. A timeout and a poll error both lead
    // back to the flag.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Keeps OpenSSL types out of the header. The context is freed even when the constructor throws
// after creating it, since the member holding this object is already built.
struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

HttpsServer::HttpsServer(std::optional<std::string> cert_host)
    : dir_(std::filesystem::temp_directory_path() / ("brivane-https-" + new_uuid_v4())),
      tls_(std::make_unique<Tls>()) {
  // A client that goes away mid-body must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(dir_);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key generation");
  // The random part gives each authority its own subject name, so those of two servers can't be
  // confused by name.
  Cert ca = make_certificate(ca_key.get(), "Brivane test authority " + new_uuid_v4(), nullptr,
                             nullptr, "");
  const std::string names =
      cert_host ? "DNS:" + *cert_host : std::string("DNS:localhost,IP:127.0.0.1");
  Cert server = make_certificate(server_key.get(), cert_host.value_or("localhost"), ca.get(),
                                 ca_key.get(), names);

  ca_file_ = dir_ / "ca.pem";
  // Only the authority's certificate goes to disk, for clients to trust; its private key stays in
  // memory and is freed when the constructor returns.
  FILE* out = std::fopen(ca_file_.c_str(), "wb");
  check(out != nullptr, "writing the authority");
  PEM_write_X509(out, ca.get());
  std::fclose(out);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  check(tls_->ctx != nullptr, "TLS context");
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs.
  check(SSL_CTX_use_certificate(tls_->ctx, server.get()) == 1 &&
            SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) == 1,
        "server certificate");

  listener_ = listen_on_loopback(port_);
  plain_listener_ = listen_on_loopback(plain_port_);
  // The threads start last because they use the listeners and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
  plain_acceptor_ = std::thread([this] { plain_loop(); });
}

HttpsServer::~HttpsServer() {
  // Order matters here: once both accepting threads have ended, no new descriptor or connection
  // thread can appear, so the lists taken below are complete.
  stopping_ = true;
  acceptor_.join();
  plain_acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard held(mutex_);
    // Unblocks a connection stuck in a read or a write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without the mutex, because each connection thread locks it on its way out and would
  // otherwise deadlock with this loop.
  for (auto& t : threads) t.join();
  ::close(listener_);
  ::close(plain_listener_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// `path` is appended as it stands, so it needs its leading slash; the same text is the key under
// which files, redirects and faults are looked up.
std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::plain_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
}

void HttpsServer::serve(const std::string& path, std::string content) {
  std::lock_guard held(mutex_);
  // Replaces earlier content for the path. The shared pointer lets an answer already under way
  // finish with the old bytes.
  files_[path] = std::make_shared<const std::string>(std::move(content));
}

void HttpsServer::redirect(const std::string& path, std::string location, int status) {
  std::lock_guard held(mutex_);
  redirects_[path] = {status, std::move(location)};
}

void HttpsServer::push_fault(const std::string& path, Fault fault) {
  std::lock_guard held(mutex_);
  faults_[path].push_back(std::move(fault));
}

std::vector<ServedRequest> HttpsServer::requests() const {
  std::lock_guard held(mutex_);
  return requests_;
}

std::size_t HttpsServer::count_requests(const std::string& path) const {
  std::lock_guard held(mutex_);
  return static_cast<std::size_t>(std::count_if(
      requests_.begin(), requests_.end(), [&](const ServedRequest& r) { return r.path == path; }));
}

void HttpsServer::accept_loop() {
  for (;;) {
    const int fd = accept_while(listener_, stopping_);
    if (fd < 0) return;
    // The descriptor is listed and its thread started under one lock, so a connection that ends at
    // once can't try to remove its entry before it exists.
    std::lock_guard held(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void HttpsServer::plain_loop() {
  for (;;) {
    const int fd = accept_while(plain_listener_, stopping_);
    if (fd < 0) return;
    // Counts the connection and closes it without reading or answering; the counter is atomic, so
    // no lock is needed.
    ++plain_connections_;
    ::close(fd);
  }
}

namespace {

// One TLS connection: reads and writes that give up once the server stops or the peer goes.
class Connection {
 public:
  Connection(SSL_CTX* ctx, int fd, const std::atomic<bool>& stopping)
      : ssl_(SSL_new(ctx)), fd_(fd), stopping_(stopping) {
    SSL_set_fd(ssl_, fd);
  }
  // Frees the TLS state only. SSL_set_fd leaves the descriptor with the caller, so
  // serve_connection closes it.
  ~Connection() { SSL_free(ssl_); }

  // Blocks without looking at the stop flag; a silent client is released by the destructor's
  // socket shutdown.
  bool handshake() { return SSL_accept(ssl_) == 1; }

  // Some bytes, or false when the peer closed or the server stops.
  bool read_some(std::string& into) {
    char buffer[16 * 1024];
    for (;;) {
      // Decrypted bytes may already wait inside OpenSSL, where poll on the socket can't see them,
      // so polling happens only when none are pending.
      if (SSL_pending(ssl_) == 0) {
        if (stopping_.load()) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
      return false;
    }
  }

  // SSL_write takes an int length, so large bodies go out in pieces of at most 256 KiB. A write
  // blocked on a full socket ends through the destructor's shutdown, not the flag.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int piece = static_cast<int>(std::min<size_t>(bytes.size(), 256 * 1024));
      const int n = SSL_write(ssl_, bytes.data(), piece);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends nothing more and waits until the peer closes or the server stops.
  void hold() {
    std::string ignored;
    while (read_some(ignored)) ignored.clear();
  }

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

// Answers requests on one connection until it ends. The inner block makes the TLS object go away
// before its descriptor is closed.
void HttpsServer::serve_connection(int fd) {
  {
    Connection c(tls_->ctx, fd, stopping_);
    std::string pending;
    bool open = c.handshake();
    while (open) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!c.read_some(pending)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      const std::string head = pending.substr(0, end);
      // Bytes after the blank line stay in `pending`, as they may begin the next request.
      pending.erase(0, end + 4);

      ServedRequest request;
      const auto first_space = head.find(' ');
      const auto second_space = head.find(' ', first_space + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
      // "/a".
      request.path = head.substr(first_space + 1, second_space - first_space - 1);
      size_t line_start = head.find("\r\n");
      while (line_start != std::string::npos) {
        line_start += 2;
        const size_t line_end = head.find("\r\n", line_start);
        // The last header has no line break after it, so `line_end` is npos: substr then takes the
        // rest and the loop ends.
        const std::string line = head.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          const std::string name = lower(line.substr(0, colon));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          if (name == "range") request.range = value;
          if (name == "user-agent") request.user_agent = value;
          if (name == "accept-encoding") request.accept_encoding = value;
          if (name == "accept") request.accept = value;
        }
        line_start = line_end;
      }

      Fault fault;
      std::shared_ptr<const std::string> file;
      std::optional<std::pair<int, std::string>> redirect;
      {
        // Everything the answer needs is copied out under the lock, so a slow or stalled client
        // never blocks other threads. The request is logged first and therefore counts even when
        // its fault sends nothing.
        std::lock_guard held(mutex_);
        requests_.push_back(request);
        if (auto it = faults_.find(request.path); it != faults_.end() && !it->second.empty()) {
          fault = std::move(it->second.front());
          it->second.pop_front();
        }
        if (auto it = files_.find(request.path); it != files_.end()) file = it->second;
        if (auto it = redirects_.find(request.path); it != redirects_.end()) redirect = it->second;
      }

      if (fault.stall_before_head) {
        c.hold();
        break;
      }
      int status = 200;
      std::string extra;
      std::string_view body;
      // Precedence runs from a fault's status to a redirect, a missing file and the file itself;
      // only the last has a body.
      if (fault.status) {
        status = *fault.status;
        if (!fault.location.empty()) extra += "Location: " + fault.location + "\r\n";
      } else if (redirect) {
        status = redirect->first;
        extra += "Location: " + redirect->second + "\r\n";
      } else if (!file) {
        status = 404;
      } else {
        body = *file;
        std::uint64_t start = 0;
        const bool ranged =
            request.range && request.range->starts_with("bytes=") && !fault.ignore_range;
        if (ranged) start = std::stoull(request.range->substr(6));
        if (ranged && start >= file->size()) {
          status = 416;
          extra += "Content-Range: bytes */" + std::to_string(file->size()) + "\r\n";
          body = {};
        } else if (ranged) {
          status = 206;
          const std::string range = fault.content_range.value_or(
              "bytes " + std::to_string(start) + "-" + std::to_string(file->size() - 1) + "/" +
              std::to_string(file->size()));
          if (!range.empty()) extra += "Content-Range: " + range + "\r\n";
          body = body.substr(start);
        }
      }
      // Declared outside the branch because `body` is only a view and must stay valid until
      // written.
      std::string longer;
      if (fault.length_change < 0) {
        // Clamped so that cutting more than the body holds leaves it empty: a change of -3 turns
        // 10 bytes into 7.
        body = body.substr(
            0,
            body.size() - std::min<size_t>(body.size(), static_cast<size_t>(-fault.length_change)));
      } else if (fault.length_change > 0) {
        longer = std::string(body) + std::string(static_cast<size_t>(fault.length_change), 'x');
        body = longer;
      }
      if (fault.header_padding > 0)
        extra += "X-Padding: " + std::string(fault.header_padding, 'p') + "\r\n";
      // The length is taken after length_change but before any cut, so a drop after 4 of 10 bytes
      // still announces 10.
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " Test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                          extra + "\r\n";
      if (!c.write(reply)) break;
      std::optional<std::uint64_t> cut = fault.drop_after;
      // When both are set, the stall wins over the drop.
      if (fault.stall_after) cut = fault.stall_after;
      if (cut) {
        if (!c.write(body.substr(0, std::min<size_t>(body.size(), *cut)))) break;
        if (fault.stall_after) c.hold();
        break;  // the connection closes with the body unfinished
      }
      if (!c.write(body)) break;
    }
  }
  // Removing the entry and closing happen under one lock, so the destructor never shuts down a
  // descriptor number the system has already reused.
  std::lock_guard held(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace brivane::testing
