#include "engine/smoke_modes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/engine_client.h"
#include "engine/headless_smoke.h"
#include "host/app_context.h"
#include "host/app_paths.h"
#include "host/version.h"
#include "updates/pending_activation.h"

namespace brivane {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

void smoke_test_watchdog(std::shared_ptr<AppState> state, AppHandle& app,
                         SmokeWatchdogTiming timing) {
  const std::atomic<bool>& closing = state->engine_handles.worker_shutting_down;
  std::string worker = "timeout";
  std::string title = "Engine did not become ready";
  std::string detail = "The packaged worker did not answer before the smoke-test timeout.";
  bool failed = true;
  for (int poll = 1; poll <= timing.max_polls; ++poll) {
    // The window closed first: the application ends without a report.
    if (!state->engine_handles.threads.sleep_unless(timing.poll, closing)) return;
    auto runtime = lock_state(state->runtime);
    if (!runtime) break;
    worker = (*runtime)->worker;
    title = (*runtime)->status_title;
    detail = (*runtime)->status_detail;
    if (worker == "failed") break;
    if (worker == "ready") {
      failed = false;
      break;
    }
  }
  if (closing) return;
  if (auto path = environment("BRIVANE_SMOKE_REPORT"))
    (void)write_smoke_report(*path, in_app_smoke_report(!failed, worker, title, detail));
  app.exit(failed ? 1 : 0);
}

void start_smoke_watchdog(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // Counted with the engine's threads, so the exit path waits for it; it owns a share of what
  // it uses in case that wait gives up first.
  state->engine_handles.threads.add();
  try {
    std::thread([state, app] {
      smoke_test_watchdog(state, *app);
      state->engine_handles.threads.done();
    }).detach();
  } catch (const std::system_error&) {
    state->engine_handles.threads.done();
    app->exit(1);
  }
}

int run_headless_smoke_test() {
  HeadlessSmokeSetup setup;
  setup.timeout = parse_smoke_timeout(std::getenv("BRIVANE_SMOKE_TIMEOUT_SECONDS"));
  setup.package_full_name = current_package_full_name();
  // Resolving the paths also creates the data folders; a failure only skips the activated engine.
  if (auto paths = resolve_app_paths()) {
    // As at every start: an activation whose release did not install is undone first.
    if (auto settled = settle_pending_activation(paths->data_dir, kAppVersion); !settled)
      std::fprintf(stderr, "could not settle the pending engine activation: %s\n",
                   format_app_error(settled.error()).c_str());
    setup.active_engine = active_engine_worker_path(paths->data_dir);
  }
  setup.program_path = running_program_path();
  setup.appdir = environment("APPDIR");
  // The product name of the application identity; the page itself is not needed here.
  setup.product_name = AppContext{}.product_name;
  if (auto report = environment("BRIVANE_SMOKE_REPORT")) setup.report_path = *report;
  return run_headless_smoke(setup, stdout, stderr);
}

}  // namespace brivane
