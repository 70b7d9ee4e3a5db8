#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "commands/dispatcher.h"
#include "host/app_handle.h"
#include "platform/launcher.h"
#include "shell/answer_scheme.h"

namespace brivane::shell {

// The object the page reaches over the web channel, and the application handle that command
// bodies use. Commands never run on the main thread: the ordinary ones one after another, in
// the order they arrive, on one worker of their own; each task command (a download, the update
// check and install, a playback copy) on a thread beside them, so no call waits for a task.
// Each call id gets exactly one reply.
class Bridge : public QObject, public AppHandle {
  Q_OBJECT
 public:
  explicit Bridge(const CommandTable& commands, QObject* parent = nullptr);
  ~Bridge() override;

  // Start-up registers the state once it exists; until then commands that need it refuse, or,
  // after hold_calls_until_state, wait for it (the page may start before the state is built).
  void set_state(std::shared_ptr<AppState> state);
  void hold_calls_until_state() { holding_ = true; }
  void set_window(QWidget* window) { window_ = window; }
  // Answers the page fetches instead of receiving them through `reply`; the window serves them.
  KeptAnswers& kept_answers() { return kept_answers_; }
  // Once the bytes of a large answer or event have left: when the bridge has been quiet for a
  // while, the freed copies go back to the system.
  void after_large_answer() { release_timer_.start(); }

  // A later start of the program handed over its command line.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);
  // A file dialog, modal to the window; answers null (cancelled), a path or a list of paths.
  // It does not wait in a nested loop, so other replies keep flowing while it is open.
  Q_INVOKABLE void dialog(const QString& id, const QString& options_json);
  Q_INVOKABLE void join_path(const QString& id, const QString& parts_json);
  // The page's drag regions: a press moves the window, a double press maximises or restores.
  Q_INVOKABLE void start_dragging();
  Q_INVOKABLE void toggle_maximize();

  // AppHandle; safe from any thread: everything that touches Qt is posted to the main thread.
  void emit(std::string_view name, const nlohmann::json& payload) override;
  void emit_text(std::string_view name, std::string_view payload) override;
  void set_menu(const nlohmann::json& menu) override;
  Status open(std::string_view target) override;
  void notify(std::string_view title, std::string_view body) override;
  void focus_main_window() override;
  void exit(int status) override;

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& payload_json);
  // An answer of kFetchedAnswerSize bytes or more: the page fetches it from `address`.
  void reply_at(const QString& id, bool ok, const QString& address);
  void event(const QString& name, const QString& payload_json);

 private:
  // Every reply leaves through the event loop, after the call that asked for it has returned.
  void post_reply(const QString& id, bool ok, const QString& payload_json);
  // A command's answer, on the main thread: a large one is kept for the page to fetch.
  void send_answer(const QString& id, bool ok, std::string text);
  void after_sending(const QString& payload_json);
  void post_error(const QString& id, const AppError& error);

  const CommandTable& commands_;
  std::shared_ptr<AppState> state_;  // written once, on the main thread
  // Requests handed over before the state existed; queued as soon as it does.
  std::vector<LaunchIntent> pending_intents_;
  struct HeldCall {
    QString id, name, args_json;
  };
  bool holding_ = false;
  // Calls that arrived before the state, in order; run as soon as it exists.
  std::vector<HeldCall> held_calls_;
  QPointer<QWidget> window_;
  platform::SystemLauncher launcher_;
  // One worker: the ordinary commands run in the order of arrival.
  QThreadPool calls_;
  // The task commands; each lends its worker back while it runs, so a task never waits for
  // another.
  QThreadPool tasks_;
  QTimer release_timer_;
  KeptAnswers kept_answers_;
};

// The application handle that the engine's threads own a share of. It forwards to the bridge
// until the window's exit path detaches it, after which every call does nothing; so a thread
// that outlives the window never reaches the bridge once it is gone.
class BridgeHandle final : public AppHandle {
 public:
  explicit BridgeHandle(Bridge& bridge) : bridge_(&bridge) {}

  // Waits for calls in progress; later calls do nothing.
  void detach();

  void emit(std::string_view name, const nlohmann::json& payload) override;
  void set_menu(const nlohmann::json& menu) override;
  Status open(std::string_view target) override;
  void notify(std::string_view title, std::string_view body) override;
  void focus_main_window() override;
  void exit(int status) override;

 private:
  std::shared_mutex mutex_;
  Bridge* bridge_;  // null once detached
};

}  // namespace brivane::shell
