#pragma once

// The Edit action's command bodies and the start-up step that finds the editing runtime.

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "editing/edit_request.h"
#include "host/app_handle.h"

namespace brivane {

// Searches for the editing runtime once (the engine search's folders, the activated engine,
// BRIVANE_EDIT_RUNTIME) and keeps the answer, empty when nothing was found, for the snapshot.
// Runs before the engine starts; fails only on a poisoned lock.
Status store_edit_runtime_path(AppState& state);

// Checks an edit in a fixed order (update, queue, engine ready, engine feature, model, values,
// device, runtime, media item, output folder), stores one queued edit_job_request and runs the
// queue runner. Holds the update-install lock throughout; every refusal leaves no job behind.
Status start_edit(AppState& state, AppHandle& app, const StartEditInput& input);

// Opens an editing model's page: `link` "source" or "license". The model is looked up before the
// word; a launcher failure is a Validation error with its text. Touches no shared state.
Status open_edit_link(AppState& state, AppHandle& app, std::string_view model_id,
                      std::string_view link);

}  // namespace brivane
