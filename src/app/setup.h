#pragma once

#include <memory>

#include "app/app_state.h"
#include "host/app_handle.h"

namespace brivane {

// The start-up of the windowed application, once the window exists: builds the state, queues
// the command line's launch request, records the editing runtime, installs the native menu and
// starts the engine. A failure to start the engine only shows in the runtime status. With
// `smoke_test` a watchdog then decides whether the engine became ready and ends the application.
Result<std::shared_ptr<AppState>> setup_application(AppHandle& app, const LaunchIntent& intent,
                                                    bool smoke_test = false);

}  // namespace brivane
