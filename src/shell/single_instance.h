#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "host/hand_off.h"
#include "platform/file_lock.h"

class QLocalServer;

namespace brivane::shell {

// One running instance per user: the process that holds its data folder's lock listens on a
// local socket of the user's (socket_path), and a later start of the same user hands its command
// line and working folder to whichever instance listens there and ends. Only the same user is
// heard, in either direction. The exchange (host/hand_off.h) applies each request once, and
// never after its sender gave up.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  using Clock = std::chrono::steady_clock;

  enum class HandOff {
    Taken,     // the running instance has the request, or will apply it once it reads our "go"
    NoOwner,   // nobody of ours listens
    NotTaken,  // the deadline passed before the running instance took it; it never will
  };
  enum class Connect { Once, UntilDeadline };

  explicit SingleInstance(QObject* parent = nullptr);

  // Hands the request over, trying until `deadline`. With Connect::Once, a socket that nobody
  // (of this user) listens on answers NoOwner at once; with UntilDeadline the running instance
  // may still be starting, and connecting is tried again until the deadline. A connection that
  // breaks before the answer is made again, with the same request; with Connect::Once, an owner
  // that no longer listens by then answers NoOwner, unless our "go" went out.
  HandOff hand_off(const HandOffRequest& request, Clock::time_point deadline, Connect connect);
  // Becomes the running instance; hand-offs arrive on the main thread through `handler`. Only
  // the data folder's owner may listen: a socket that nobody answers on was then left by a
  // process that has gone, and is replaced; one that answers (an instance of the same user with
  // another data folder) is left alone (false).
  bool listen(const platform::FileLock& data_folder_owner, Handler handler);

  // The user's socket: "brivane-zudu.sock" in $XDG_RUNTIME_DIR; without that variable,
  // "instance.sock" in a folder "brivane-zudu-<uid>" that only the user can reach (mode 0700),
  // in the temporary folder or, when another user holds that name there, in the user's cache
  // folder. Empty when neither folder can be had.
  static std::string socket_path();

 private:
  void accept_pending();

  QLocalServer* server_ = nullptr;
  Handler handler_;
  HandOffLedger ledger_;
};

}  // namespace brivane::shell
