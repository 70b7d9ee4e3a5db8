#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

class QLocalServer;

namespace brivane::shell {

// One running instance per user. A later start hands its command line and working folder to
// the running one over a local socket in the user's runtime folder and ends. Only the same user
// is heard, in either direction.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstance(QObject* parent = nullptr);

  // True when a running instance took the hand-off (this process should then exit 0).
  bool hand_off(const std::vector<std::string>& args, const std::string& cwd);
  // Becomes the running instance; hand-offs arrive on the main thread through `handler`.
  bool listen(Handler handler);

  static std::string socket_path();

 private:
  void accept_pending();

  QLocalServer* server_ = nullptr;
  Handler handler_;
};

}  // namespace brivane::shell
