#include "engine/engine_client.h"

#include <cstdio>

namespace brivane {

Status start_worker(AppState&, AppHandle&) {
  return fail(AppError::worker("the packaged application is missing its bundled inference engine"));
}

void shutdown_worker(AppState& state) { state.engine_handles.shutting_down = true; }

int run_headless_smoke_test() {
  std::fputs("the headless smoke test needs the engine client, which this build does not have\n",
             stderr);
  return 1;
}

}  // namespace brivane
