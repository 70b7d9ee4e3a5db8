#pragma once

#include <memory>

#include "app/app_state.h"
#include "host/app_handle.h"

namespace brivane {

// The start-up of the windowed application, once its state (create_app_state, which makes this
// process the data folder's owner) and its window exist: queues the command line's launch
// request, installs the native menu and starts the engine. A failure to start the engine only
// shows in the runtime status. With `smoke_test` a watchdog then decides whether the engine
// became ready and ends the application. The engine's threads share the state and the handle.
Status setup_application(const std::shared_ptr<AppState>& state,
                         const std::shared_ptr<AppHandle>& app, const LaunchIntent& intent,
                         bool smoke_test = false);

// The window-less check of the installed engine, after the start-up's settling of a pending
// engine activation; answers the process exit status.
int run_headless_smoke_test();

}  // namespace brivane
