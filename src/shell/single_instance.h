#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "platform/file_lock.h"

class QLocalServer;

namespace brivane::shell {

// One running instance per data folder: the process that holds the data folder's lock listens
// on a local socket in the user's runtime folder, and a later start hands its command line and
// working folder to it there and ends. Only the same user is heard, in either direction.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstance(QObject* parent = nullptr);

  // True when a running instance took the hand-off (this process should then exit 0).
  bool hand_off(const std::vector<std::string>& args, const std::string& cwd);
  // Becomes the running instance; hand-offs arrive on the main thread through `handler`. Only
  // the data folder's owner may listen: a socket that nobody answers on was then left by a
  // process that has gone, and is replaced; one that answers is left alone (false).
  bool listen(const platform::FileLock& data_folder_owner, Handler handler);

  static std::string socket_path();

 private:
  void accept_pending();

  QLocalServer* server_ = nullptr;
  Handler handler_;
};

}  // namespace brivane::shell
