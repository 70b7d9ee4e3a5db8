#pragma once

// Removing a model, image or editing: it spans the catalog and the editing models, so it sits
// above both.

#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

// Deletes an installed image model's file (or an editing model's files), rescans the library
// and emits "state-changed". Waits for, and excludes, an update installation and queued work.
Status remove_model(AppState& state, AppHandle& app, std::string_view model_id);

}  // namespace brivane
