#pragma once

#include "host/app_handle.h"
#include "host/app_state.h"

namespace brivane {

// Starts the inference engine for the running application. Until the engine client is built
// there is no engine to start, and the start fails the way a missing engine does.
Status start_worker(AppState& state, AppHandle& app);

// Tells the engine to shut down and closes its input; never fails, never waits.
void shutdown_worker(AppState& state);

// The window-less check of the installed engine; answers the process exit status.
int run_headless_smoke_test();

}  // namespace brivane
