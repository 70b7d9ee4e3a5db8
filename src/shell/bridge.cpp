#include "shell/bridge.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMetaObject>
#include <QWindow>

#include "app/launch_intents.h"
#include "host/launch_options.h"
#include "host/menu_events.h"
#include "host/window_requests.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/memory.h"
#include "shell/menu_bar.h"

namespace brivane::shell {
namespace {

// A snapshot with previews is tens of megabytes; ordinary answers are a few kilobytes.
constexpr qsizetype kLargePayload = 1 << 20;
// Longer than the page's refresh after a change, so a burst of refreshes reuses its buffers.
constexpr int kReleaseAfterMs = 2000;

}  // namespace

Bridge::Bridge(const CommandTable& commands, QObject* parent)
    : QObject(parent), commands_(commands) {
  setObjectName("bridge");
  // A pool of one runs its work in the order it was started.
  calls_.setMaxThreadCount(1);
  release_timer_.setSingleShot(true);
  release_timer_.setInterval(kReleaseAfterMs);
  connect(&release_timer_, &QTimer::timeout, this, [] { platform::release_free_memory(); });
}

void Bridge::after_sending(const QString& payload_json) {
  if (payload_json.size() >= kLargePayload) after_large_answer();
}

void Bridge::send_answer(const QString& id, bool ok, std::string text) {
  if (text.size() >= kFetchedAnswerSize) {
    // The release follows once the page has fetched it (the window's answer scheme).
    Q_EMIT reply_at(id, ok, kept_answers_.keep(std::move(text)));
    // One the page never reads (it was reloaded meanwhile) is not kept past its time.
    QTimer::singleShot(KeptAnswers::kKeptFor + std::chrono::seconds(1), this, [this] {
      kept_answers_.drop_expired();
      platform::release_free_memory();
    });
    return;
  }
  // Below the fetched size an answer is never large enough to need a release afterwards.
  Q_EMIT reply(id, ok, QString::fromStdString(text));
}

Bridge::~Bridge() {
  calls_.waitForDone();
  tasks_.waitForDone();
}

void Bridge::set_state(std::shared_ptr<AppState> state) {
  // Read and written on the main thread only; each pool task takes its own share.
  state_ = std::move(state);
  for (auto& intent : std::exchange(pending_intents_, {}))
    queue_launch_intent(*state_, *this, std::move(intent));
  for (const auto& call : std::exchange(held_calls_, {}))
    invoke(call.id, call.name, call.args_json);
}

void Bridge::on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  LaunchOptions options = launch_options_from_list(args, cwd);
  // Integration changes run in the second process itself; they are never handed over.
  if (options.integration_action != IntegrationAction::None) return;
  // A later start refuses such a request itself; one that sends it anyway gets nothing done,
  // since its files cannot be found and the rest of the request (an automatic start) would act
  // on this window's items instead.
  if (auto refusal = launch_refusal(options)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return;
  }
  if (!state_) {
    if (options.intent.empty())
      focus_main_window();
    else
      pending_intents_.push_back(std::move(options.intent));
    return;
  }
  queue_launch_intent(*state_, *this, std::move(options.intent));
}

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  if (!state_ && holding_) {
    held_calls_.push_back({id, name, args_json});
    return;
  }
  std::string command = name.toStdString();
  std::string args_text = args_json.toStdString();
  std::shared_ptr<AppState> state = state_;
  const bool task = commands_.runs_long(command);
  QThreadPool& pool = task ? tasks_ : calls_;
  pool.start(
      [this, id, state, task, command = std::move(command), args_text = std::move(args_text)] {
        CommandAnswer answer;
        auto payload = json::parse(args_text);
        if (!payload) {
          std::string text;
          json::append_string(text, format_app_error(payload.error()));
          answer = {false, std::move(text)};
        } else {
          CommandContext context{state.get(), *this};
          // A download holds its worker for as long as it runs: the task pool may start another
          // task meanwhile.
          if (task) tasks_.releaseThread();
          answer = commands_.dispatch(context, command, *payload);
          if (task) tasks_.reserveThread();
        }
        // The bridge outlives its pool's tasks (its destructor waits for them), and the queued call
        // is dropped if the bridge is gone by the time the main thread runs it.
        QMetaObject::invokeMethod(
            this,
            [this, id, ok = answer.ok, text = std::move(answer.json)]() mutable {
              send_answer(id, ok, std::move(text));
            },
            Qt::QueuedConnection);
      });
}

void Bridge::post_reply(const QString& id, bool ok, const QString& payload_json) {
  QMetaObject::invokeMethod(
      this, [this, id, ok, payload_json] { Q_EMIT reply(id, ok, payload_json); },
      Qt::QueuedConnection);
}

void Bridge::post_error(const QString& id, const AppError& error) {
  std::string text;
  json::append_string(text, format_app_error(error));
  post_reply(id, false, QString::fromStdString(text));
}

void Bridge::dialog(const QString& id, const QString& options_json) {
  auto request = read_dialog_request(options_json.toStdString());
  if (!request) {
    post_error(id, request.error());
    return;
  }
  auto* dialog = new QFileDialog(window_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The toolkit's own dialog on every platform here: the same behaviour under a desktop and
  // under a virtual display.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(window_ ? Qt::WindowModal : Qt::ApplicationModal);
  if (request->title) dialog->setWindowTitle(QString::fromStdString(*request->title));
  if (request->kind == DialogKind::Save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The page's one save, the benchmark export, never replaces a file and says so itself; a
    // question about replacing one would only be answered by that refusal.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
  } else if (request->directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(request->multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QStringList filters;
  for (const auto& filter : request->filters)
    filters.push_back(QString::fromStdString(dialog_filter_text(filter)));
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  if (request->default_path) {
    const QString path = QString::fromStdString(*request->default_path);
    const QFileInfo info(path);
    if (request->kind == DialogKind::Open && info.isDir()) {
      dialog->setDirectory(path);
    } else {
      // A file to preselect or, for save, the proposed name (alone or with its folder).
      if (info.isAbsolute()) dialog->setDirectory(info.absolutePath());
      dialog->selectFile(info.fileName());
    }
  }
  // Escape and the close button finish the dialog too, as a cancel.
  connect(dialog, &QDialog::finished, this,
          [this, id, dialog, request = std::move(*request)](int result) {
            std::vector<std::string> chosen;
            if (result == QDialog::Accepted) {
              for (const QString& path : dialog->selectedFiles())
                chosen.push_back(QFileInfo(path).absoluteFilePath().toStdString());
            }
            post_reply(id, true, QString::fromStdString(dialog_answer_json(request, chosen)));
          });
  dialog->open();
}

void Bridge::join_path(const QString& id, const QString& parts_json) {
  auto joined = join_path_answer(parts_json.toStdString());
  if (!joined) {
    post_error(id, joined.error());
    return;
  }
  post_reply(id, true, QString::fromStdString(*joined));
}

void Bridge::start_dragging() {
  if (!window_) return;
  // Refused where the window system cannot move windows on request; nothing else to do then.
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

void Bridge::toggle_maximize() {
  if (!window_) return;
  if (window_->isMaximized())
    window_->showNormal();
  else
    window_->showMaximized();
}

void Bridge::emit(std::string_view name, const nlohmann::json& payload) {
  emit_text(name, json::dump(payload));
}

void Bridge::emit_text(std::string_view name, std::string_view payload) {
  QString event_name = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QString text = QString::fromUtf8(payload.data(), static_cast<qsizetype>(payload.size()));
  QMetaObject::invokeMethod(
      this,
      [this, event_name, text] {
        Q_EMIT event(event_name, text);
        after_sending(text);
      },
      Qt::QueuedConnection);
}

void Bridge::set_menu(const nlohmann::json& menu) {
  QMetaObject::invokeMethod(
      this,
      [this, menu] {
        auto* window = qobject_cast<QMainWindow*>(window_.data());
        if (!window) return;
        install_menu_bar(*window, menu,
                         [this](const std::string& id) { handle_menu_event(*this, id); });
      },
      Qt::QueuedConnection);
}

Status Bridge::open(std::string_view target) {
  return launcher_.open(target);
}

void Bridge::notify(std::string_view, std::string_view) {}

void Bridge::focus_main_window() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!window_) return;
        window_->show();
        if (window_->isMinimized()) window_->showNormal();
        if (!window_->isActiveWindow()) {
          window_->raise();
          window_->activateWindow();
        }
      },
      Qt::QueuedConnection);
}

void Bridge::exit(int status) {
  // Through the main thread's event loop, so the normal exit path (engine shutdown included)
  // runs; without a loop to take the request the process ends at once.
  const bool posted = QMetaObject::invokeMethod(
      QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
      Qt::QueuedConnection);
  if (!posted) std::exit(status);
}

void BridgeHandle::detach() {
  std::unique_lock lock(mutex_);
  bridge_ = nullptr;
}

void BridgeHandle::emit(std::string_view name, const nlohmann::json& payload) {
  std::shared_lock lock(mutex_);
  if (bridge_) bridge_->emit(name, payload);
}

void BridgeHandle::set_menu(const nlohmann::json& menu) {
  std::shared_lock lock(mutex_);
  if (bridge_) bridge_->set_menu(menu);
}

Status BridgeHandle::open(std::string_view target) {
  std::shared_lock lock(mutex_);
  if (!bridge_) return {};
  return bridge_->open(target);
}

void BridgeHandle::notify(std::string_view title, std::string_view body) {
  std::shared_lock lock(mutex_);
  if (bridge_) bridge_->notify(title, body);
}

void BridgeHandle::focus_main_window() {
  std::shared_lock lock(mutex_);
  if (bridge_) bridge_->focus_main_window();
}

void BridgeHandle::exit(int status) {
  std::shared_lock lock(mutex_);
  if (bridge_) bridge_->exit(status);
}

}  // namespace brivane::shell
