#include "app/launch_intents.h"

namespace brivane {

void queue_launch_intent(AppState& state, AppHandle& app, LaunchIntent intent) {
  if (intent.empty()) {
    app.focus_main_window();
    return;
  }
  {
    // A poisoned queue loses this request; the page is still told and the window raised.
    auto queue = lock_state(state.launch_intents);
    if (queue) (*queue)->push_back(std::move(intent));
  }
  app.emit("launch-intent-available", nullptr);
  app.focus_main_window();
}

Result<std::vector<LaunchIntent>> take_launch_intents(AppState& state) {
  TRY_ASSIGN(auto queue, lock_state(state.launch_intents));
  return std::exchange(*queue, {});
}

}  // namespace brivane
