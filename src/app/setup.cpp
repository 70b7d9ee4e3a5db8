#include "app/setup.h"

#include "app/menu_model.h"
#include "editing/edit_commands.h"
#include "engine/engine_client.h"
#include "engine/smoke_modes.h"

namespace brivane {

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

}  // namespace brivane
