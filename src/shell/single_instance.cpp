#include "shell/single_instance.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/known_folders.h"
#include "platform/peer_credentials.h"

namespace brivane::shell {

namespace {
constexpr int kProbeMs = 1000;
constexpr auto kRetryAfter = std::chrono::milliseconds(100);
constexpr qint64 kMaxMessage = 64 << 20;  // 10,000 long paths fit many times over

int remaining_ms(SingleInstance::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - SingleInstance::Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Line { Read, Broken, TimedOut };

// Waits for one line from the running instance until the deadline.
Line read_line(QLocalSocket& socket, SingleInstance::Clock::time_point deadline,
               std::string& line) {
  while (!socket.canReadLine()) {
    if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
      return Line::Broken;
    const int left = remaining_ms(deadline);
    if (left == 0) return Line::TimedOut;
    if (!socket.waitForReadyRead(left)) {
      if (socket.canReadLine()) break;
      return remaining_ms(deadline) == 0 ? Line::TimedOut : Line::Broken;
    }
  }
  line = socket.readLine().trimmed().toStdString();
  return Line::Read;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

std::string SingleInstance::socket_path() {
  // The runtime folder is private to the user.
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::string(runtime) + "/brivane-zudu.sock";
  // Without one, a folder of the user's own, never a name in a folder that others can write:
  // another user could take that name first, and every start would wait for them. In the
  // temporary folder unless someone else holds the name there; then in the user's cache folder.
  const std::string own = "brivane-zudu-" + std::to_string(getuid());
  std::vector<std::filesystem::path> folders{platform::temp_dir() / own};
  if (auto cache = platform::cache_dir()) folders.push_back(*cache / own);
  for (const auto& folder : folders) {
    if (folder.has_parent_path() && !platform::create_dirs(folder.parent_path())) continue;
    if (platform::ensure_private_folder(folder)) return (folder / "instance.sock").string();
  }
  return {};
}

SingleInstance::HandOff SingleInstance::hand_off(const HandOffRequest& request,
                                                 Clock::time_point deadline, Connect connect) {
  const QByteArray bytes = QByteArray::fromStdString(hand_off_request_line(request) + "\n");
  bool connected_once = false;
  bool go_sent = false;
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socket_path()));
    const bool connected = socket.waitForConnected(std::max(remaining_ms(deadline), 1));
    // Never hand a command line to a server run by someone else.
    const bool ours =
        connected &&
        platform::peer_allowed(
            platform::socket_peer_uid(static_cast<int>(socket.socketDescriptor())), getuid());
    // A stalled owner still takes connections into its backlog; only one that has gone (or
    // closed its socket) refuses them.
    const bool nobody_listens =
        !connected && (socket.error() == QLocalSocket::ServerNotFoundError ||
                       socket.error() == QLocalSocket::ConnectionRefusedError);
    if (ours) {
      connected_once = true;
      socket.write(bytes);
      socket.flush();
      std::string answer;
      Line got = read_line(socket, deadline, answer);
      if (got == Line::Read && answer == kHandOffTaken) return HandOff::Taken;
      if (got == Line::Read && answer == kHandOffReady) {
        socket.write(QByteArray::fromStdString(std::string(kHandOffGo) + "\n"));
        socket.flush();
        go_sent = true;
        got = read_line(socket, deadline, answer);
        if (got == Line::Read && answer == kHandOffTaken) return HandOff::Taken;
        // Our "go" waits in an open connection: the running instance applies the request once
        // it reads it, however late that is.
        if (got == Line::TimedOut && socket.state() == QLocalSocket::ConnectedState)
          return HandOff::Taken;
      }
      // A connection that broke, or an answer we do not know: try again with the same request,
      // which the running instance applies once whatever copies it saw.
    } else if (connect == Connect::Once && (!connected_once || (nobody_listens && !go_sent))) {
      // The owner went away before our "go" (it closed, or ended while it held the request):
      // nothing will apply the request, and the data folder's lock decides who runs. After a
      // "go" it may have applied it, so this start never becomes the owner that applies it again.
      return HandOff::NoOwner;
    }
    socket.abort();
    if (remaining_ms(deadline) == 0) return connected_once ? HandOff::NotTaken : HandOff::NoOwner;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryAfter, deadline - Clock::now()));
  }
}

bool SingleInstance::listen(const platform::FileLock&, Handler handler) {
  handler_ = std::move(handler);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = QString::fromStdString(socket_path());
  if (!server_->listen(path)) {
    if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
    // We own the data folder, so a socket that nobody answers on was left by an owner that has
    // gone. One that answers belongs to a process with another data folder.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(kProbeMs)) return false;
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_pending);
  return true;
}

void SingleInstance::accept_pending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!platform::peer_allowed(
            platform::socket_peer_uid(static_cast<int>(socket->socketDescriptor())), getuid())) {
      socket->abort();
      continue;
    }
    // The request this connection holds between its "ready" and the sender's "go". A
    // connection that ends before the "go" takes its request with it.
    auto held = std::make_shared<std::optional<HandOffRequest>>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, held] {
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      while (socket->canReadLine()) {
        const std::string line = socket->readLine().trimmed().toStdString();
        if (!*held) {
          auto request = read_hand_off_request(line);
          if (!request) {
            socket->abort();
            return;
          }
          if (ledger_.applied(request->id)) {
            socket->write(QByteArray::fromStdString(std::string(kHandOffTaken) + "\n"));
            socket->disconnectFromServer();
            return;
          }
          *held = std::move(*request);
          socket->write(QByteArray::fromStdString(std::string(kHandOffReady) + "\n"));
          socket->flush();
          continue;
        }
        if (line != kHandOffGo) {
          socket->abort();
          return;
        }
        HandOffRequest request = std::move(**held);
        held->reset();
        const bool first = ledger_.commit(request.id);
        socket->write(QByteArray::fromStdString(std::string(kHandOffTaken) + "\n"));
        socket->disconnectFromServer();
        if (first && handler_) handler_(request.args, request.cwd);
        return;
      }
    });
  }
}

}  // namespace brivane::shell
