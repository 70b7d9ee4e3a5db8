#include "shell/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QScreen>
#include <QTimer>

#include "app/data_folder_claim.h"
#include "app/setup.h"
#include "base/uuid.h"
#include "commands/dispatcher.h"
#include "engine/engine_client.h"
#include "host/app_context.h"
#include "host/integration.h"
#include "host/launch_options.h"
#include "host/version.h"
#include "host/window_fit.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "queue/queue_runner.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/single_instance.h"
#include "updates/install_engine_cli.h"

namespace brivane::shell {

namespace {

// Empty when the working folder cannot be read (it was removed, for one): "." would name the
// folder of whichever program reads it, which for a handed-over request is the running one's.
std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : platform::path_to_text(cwd);
}

// Shrinks and centres the window when it does not fit its monitor's work area.
void fit_to_monitor(QWidget& window) {
  QScreen* screen = window.screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = window.frameGeometry();
  auto placed =
      fit_window({area.x(), area.y(), static_cast<uint32_t>(area.width()),
                  static_cast<uint32_t>(area.height())},
                 {static_cast<uint32_t>(frame.width()), static_cast<uint32_t>(frame.height())},
                 {static_cast<uint32_t>(window.width()), static_cast<uint32_t>(window.height())});
  if (!placed) return;
  window.resize(static_cast<int>(placed->inner.width), static_cast<int>(placed->inner.height));
  window.move(placed->x, placed->y);
}

// How long a later start tries to hand its request over before it gives up. Tests shorten it
// through the environment, so that a stalled window outlasts it without a long wait.
std::chrono::milliseconds hand_off_give_up() {
  constexpr std::chrono::milliseconds kGiveUp{20000};
  const char* text = std::getenv("BRIVANE_HAND_OFF_GIVE_UP_MS");
  if (!text || !*text) return kGiveUp;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  return *end == '\0' && ms > 0 ? std::chrono::milliseconds(ms) : kGiveUp;
}

// As root the web engine cannot start with its sandbox: it writes one line to its log and ends
// the process from inside the window's construction. Whether the user has turned the sandbox
// off, as the web engine reads it: the variable set (whatever its value), or the engine's own
// switch among its flags.
bool webview_sandbox_refuses_root() {
  if (::getuid() != 0) return false;
  if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return false;
  const QList<QByteArray> flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").simplified().split(' ');
  return !flags.contains("--no-sandbox");
}

}  // namespace

int run(int argc, char** argv) {
  // The command line is taken whole before anything else.
  const std::vector<std::string> args(argv, argv + argc);
  if (auto status = run_install_engine_cli(args)) return *status;

  const std::string cwd = current_dir();
  const LaunchOptions options = launch_options_from_list(args, cwd);
  if (options.headless_smoke_test) return run_headless_smoke_test();
  if (options.integration_action != IntegrationAction::None) {
    auto registry = system_registry();
    Result<IntegrationStatus> status = fail(AppError::config(""));
    if (options.integration_action == IntegrationAction::Uninstall) {
      status = uninstall_integrations(registry);
    } else if (auto program = current_program_path()) {
      status = install_integrations(registry, *program);
    } else {
      status = fail(program.error());
    }
    if (!status) {
      std::fprintf(stderr, "%s\n", format_app_error(status.error()).c_str());
      return 1;
    }
    std::printf("%s\n", status->summary.c_str());
    return 0;
  }
  // Refused here, as a first start and before a hand-off: the running instance could not tell
  // which files were meant, and would start what it has instead when the request auto-starts.
  if (auto refusal = launch_refusal(options)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }

  // A closed engine pipe must be an error on write, not the end of the process.
  platform::ignore_sigpipe();
  platform::keep_large_buffers_in_heap();
  register_asset_scheme();
  // The page's worker collects its garbage a while after it has read a large answer (the fetched
  // text and its parse are garbage once handed over); the webview exposes `gc` to the page's
  // scripts for that. Script engine flags of the user's own are left as they are.
  {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--js-flags")) {
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.append(" --js-flags=--expose-gc").trimmed());
    }
  }
  // The toolkit is given the program's name only: every argument is the program's own, read
  // above, and none may turn into a toolkit option (-platform x.png is a file to open). What
  // the toolkit needs it takes from the environment.
  static char fallback_name[] = "brivane-zudu";
  int toolkit_argc = 1;
  char* toolkit_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
  QApplication app(toolkit_argc, toolkit_argv);
  QApplication::setApplicationName("Brivane");
  QApplication::setApplicationVersion(BRIVANE_VERSION);
  QApplication::setWindowIcon(default_icon());

  // One request, however many times it travels: the running instance applies it once.
  const HandOffRequest request{new_uuid_v4(), args, cwd};
  const auto give_up_at = SingleInstance::Clock::now() + hand_off_give_up();
  constexpr const char* kNotTaken =
      "Brivane is already running with this data folder, and it did not take this request; close "
      "it and try again.\n";
  SingleInstance instance;
  switch (instance.hand_off(request, give_up_at, SingleInstance::Connect::Once)) {
    case SingleInstance::HandOff::Taken:
      return 0;
    case SingleInstance::HandOff::NotTaken:
      std::fputs(kNotTaken, stderr);
      return 1;
    case SingleInstance::HandOff::NoOwner:
      break;
  }

  // The data folder's lock decides which process runs; the others hand their files to it. It
  // is taken before the window exists, so a later start never shows one.
  auto claim = claim_data_folder();
  if (!claim && is_data_folder_in_use(claim.error())) {
    // The owner may still be starting: its socket gets until the deadline to appear.
    if (instance.hand_off(request, give_up_at, SingleInstance::Connect::UntilDeadline) ==
        SingleInstance::HandOff::Taken)
      return 0;
    std::fputs(kNotTaken, stderr);
    return 1;
  }
  if (!claim) {
    std::fprintf(stderr, "failed to build Brivane: %s\n", format_app_error(claim.error()).c_str());
    return 1;
  }
  // Checked only now: a later start hands its files over without a window of its own.
  if (webview_sandbox_refuses_root()) {
    std::fputs(
        "Brivane cannot open its window as root: the web engine cannot use its sandbox there. Run "
        "it as another user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to run the web engine without "
        "its sandbox.\n",
        stderr);
    return 1;
  }

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 format_app_error(context.error()).c_str());
    return 101;
  }

  const CommandTable commands = build_command_table();
  Bridge bridge(commands);
  // The page may ask before the state is built: its calls wait for it.
  bridge.hold_calls_until_state();
  if (!instance.listen(claim->owner,
                       [&bridge](const std::vector<std::string>& handed, const std::string& dir) {
                         bridge.on_second_instance(handed, dir);
                       })) {
    std::fprintf(stderr, "could not listen on %s; later starts cannot hand their files here\n",
                 SingleInstance::socket_path().c_str());
  }
  // The webview's start is the longest part of the window's: the page starts loading now, and
  // the state and the engine are built beside it.
  MainWindow window(*context, &bridge);
  bridge.set_window(&window);
  window.show();
  QTimer::singleShot(0, &window, [&window] { fit_to_monitor(window); });

  // What the engine's threads use of the window; detached before the bridge goes away.
  auto handle = std::make_shared<BridgeHandle>(bridge);
  std::shared_ptr<AppState> state;
  std::optional<AppError> failure;
  std::thread builder([&] {
    auto built = create_app_state(std::move(*claim));
    if (!built) {
      failure = std::move(built.error());
    } else {
      state = std::move(*built);
      if (auto set = setup_application(state, handle, options.intent, options.smoke_test); !set)
        failure = std::move(set.error());
    }
    // Read on the main thread once this has run; the queued call orders the writes before it.
    QMetaObject::invokeMethod(
        &bridge,
        [&] {
          if (failure) {
            std::fprintf(stderr, "failed to build Brivane: %s\n",
                         format_app_error(*failure).c_str());
            QApplication::exit(1);
            return;
          }
          bridge.set_state(state);
          window.set_state(state);
        },
        Qt::QueuedConnection);
  });

  const int code = QApplication::exec();
  // A window closed while the state was still being built waits for it here.
  builder.join();
  if (state) {
    // A network request's task (a download, the update check) would hold the bridge, and with
    // it the state and the data folder's lock, for as long as its transfer takes: every request
    // ends within a poll of its transfer, a download as its cancel would end it (its partial
    // kept for a resume).
    close_network_requests(*state);
    // Cancels a playback copy in progress, then gives the engine its grace and its kill.
    shutdown_worker(*state);
    if (!wait_for_worker_exit(*state, std::chrono::seconds(5)))
      std::fprintf(stderr, "the engine's threads did not end in time\n");
    store_kept_changes_at_close(*state);
  }
  // A thread still running keeps its share of the state; the window's side it no longer reaches.
  handle->detach();
  return code;
}

}  // namespace brivane::shell
