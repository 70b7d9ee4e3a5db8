#include "engine/smoke_modes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/engine_client.h"
#include "engine/headless_smoke.h"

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

}  // namespace brivane
