#include "shell/single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/peer_credentials.h"

namespace brivane::shell {

namespace {
constexpr int kTimeoutMs = 5000;
constexpr int kProbeMs = 1000;
constexpr qint64 kMaxMessage = 64 << 20;  // 10,000 long paths fit many times over
}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

std::string SingleInstance::socket_path() {
  // The runtime folder is private to the user; without one, /tmp with the user id in the name.
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::string(runtime) + "/brivane-zudu.sock";
  return "/tmp/brivane-zudu-" + std::to_string(getuid()) + ".sock";
}

bool SingleInstance::hand_off(const std::vector<std::string>& args, const std::string& cwd) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_path()));
  if (!socket.waitForConnected(kTimeoutMs)) return false;
  // Never hand a command line to a server run by someone else.
  if (!platform::peer_allowed(
          platform::socket_peer_uid(static_cast<int>(socket.socketDescriptor())), getuid()))
    return false;
  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  QByteArray bytes = QByteArray::fromStdString(json::dump(message) + "\n");
  socket.write(bytes);
  if (!socket.waitForBytesWritten(kTimeoutMs)) return false;
  // The running instance acknowledges once it has taken the request.
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kTimeoutMs)) return false;
  }
  return socket.readLine().trimmed() == "ok";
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
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      auto message = json::parse(socket->readLine().trimmed().toStdString());
      if (!message || !message->is_object()) {
        socket->abort();
        return;
      }
      std::vector<std::string> args;
      std::string cwd = ".";
      try {
        args = message->value("args", std::vector<std::string>{});
        cwd = message->value("cwd", std::string("."));
      } catch (const std::exception&) {
        socket->abort();
        return;
      }
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      if (handler_) handler_(args, cwd);
    });
  }
}

}  // namespace brivane::shell
