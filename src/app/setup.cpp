#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/menu_model.h"
#include "editing/edit_commands.h"
#include "engine/engine_client.h"
#include "engine/engine_location.h"
#include "engine/headless_smoke.h"
#include "engine/smoke_modes.h"
#include "host/app_context.h"
#include "host/app_paths.h"
#include "host/version.h"

namespace brivane {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

Status setup_application(const std::shared_ptr<AppState>& state,
                         const std::shared_ptr<AppHandle>& app, const LaunchIntent& intent,
                         bool smoke_test) {
  if (!intent.empty()) {
    // The page takes it once it has started; no event is needed for this one.
    TRY_ASSIGN(auto queue, lock_state(state->launch_intents));
    queue->push_back(intent);
  }
  // Once, before the engine starts: the engine runs the runtime that edit requests name.
  TRY(store_edit_runtime_path(*state));
  {
    // The Presets menu lists the saved recipes; they cannot change while it is built.
    TRY_ASSIGN(auto recipes, lock_state(state->recipes));
    TRY(build_native_menu(*app, *recipes));
  }
  if (auto started = start_worker(state, app); !started) {
    auto runtime = lock_state(state->runtime);
    if (runtime) {
      (*runtime)->worker = "failed";
      (*runtime)->status_title = "Engine unavailable";
      (*runtime)->status_detail = format_app_error(started.error());
    }
  }
  if (smoke_test) start_smoke_watchdog(app, state);
  return {};
}

int run_headless_smoke_test() {
  HeadlessSmokeSetup setup;
  setup.timeout = parse_smoke_timeout(std::getenv("BRIVANE_SMOKE_TIMEOUT_SECONDS"));
  setup.package_full_name = current_package_full_name();
  // Resolving the paths also creates the data folders; a failure only skips the activated engine.
  if (auto paths = resolve_app_paths()) {
    // As at every start, before the engine is looked up.
    settle_engine_folders(*paths);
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
