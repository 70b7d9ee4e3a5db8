#pragma once

#include <vector>

#include "app/app_state.h"
#include "host/app_handle.h"

namespace brivane {

// Queues a launch request and tells the page; an empty request only brings the window forward.
void queue_launch_intent(AppState& state, AppHandle& app, LaunchIntent intent);

// Takes every queued request, oldest first, leaving the queue empty.
Result<std::vector<LaunchIntent>> take_launch_intents(AppState& state);

constexpr auto json_record(json::Tag<LaunchIntent>) {
  using L = LaunchIntent;
  return json::record<L>("LaunchIntent", json::field("files", &L::files),
                         json::field("preset", &L::preset), json::field("recipe", &L::recipe),
                         json::field("auto_start", &L::auto_start));
}

}  // namespace brivane
