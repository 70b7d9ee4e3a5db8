#pragma once

#include <chrono>
#include <memory>

#include "app/app_state.h"
#include "host/app_handle.h"

namespace brivane {

struct SmokeWatchdogTiming {
  std::chrono::milliseconds poll{250};
  int max_polls = 720;
};

// The in-app smoke test: samples the runtime status until the engine is ready or failed (or
// the polls run out), writes the report named by BRIVANE_SMOKE_REPORT, and asks the application
// to exit with 0 when the engine became ready, else 1. Returns early, without a report or an
// exit request, when the application shuts down first.
void smoke_test_watchdog(std::shared_ptr<AppState> state, AppHandle& app,
                         SmokeWatchdogTiming timing = {});

// Runs the watchdog on its own thread and returns at once.
void start_smoke_watchdog(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace brivane
