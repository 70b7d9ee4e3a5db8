#pragma once

// The model commands' bodies: removing a model, opening its licence or source page and
// importing a checkpoint the user obtained by hand. Refusals are Validation errors shown to the
// user unchanged.

#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

// Recomputes the installed flags of the state's catalog from its models folder, under the
// catalog's lock. Emits nothing; the callers do.
Status refresh_model_library(AppState& state);

// Deletes an installed image model's file (or an editing model's files), rescans the library
// and emits "state-changed". Waits for, and excludes, an update installation and queued work.
Status remove_model(AppState& state, AppHandle& app, std::string_view model_id);

// Opens an image model's licence page (its source page when it has no licence link, or when
// `source` is set) with the default browser. Only HTTPS links are opened.
Status open_model_license(AppState& state, AppHandle& app, std::string_view model_id, bool source);

// Copies the checkpoint at `source_path` into the library once its size and SHA-256 match the
// catalog, rescans the library and emits "state-changed". Refused while an update is being
// installed, and for a model whose terms need accepting unless `accepted_terms`.
Status import_catalog_model(AppState& state, AppHandle& app, std::string_view model_id,
                            std::string_view source_path, bool accepted_terms);

}  // namespace brivane
