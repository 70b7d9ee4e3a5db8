#pragma once

// The model commands' bodies: finding and removing an image model's file, opening its licence or
// source page and importing a checkpoint the user obtained by hand. Refusals are Validation errors
// shown to the user unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

// Recomputes the installed flags of the state's catalog from its models folder, under the
// catalog's lock. Emits nothing; the callers do.
Status refresh_model_library(AppState& state);

// An installed image model's file in the library, and the installed path its jobs name.
struct ImageModelFile {
  std::filesystem::path path;
  std::string installed_path;
};

// The file of the image model `model_id`; none when the id names no image model. Refused when
// the model is not installed or its file name is unsafe.
Result<std::optional<ImageModelFile>> find_image_model_file(AppState& state,
                                                            std::string_view model_id);
// Deletes the file (one deleted by hand is simply gone) and rescans the library; emits nothing.
// The caller holds the queue runner's lock, so no job, download finish or update installation
// runs beside a removal.
Status remove_image_model_file(AppState& state, const std::filesystem::path& path);

// Opens an image model's licence page (its source page when it has no licence link, or when
// `source` is set) with the default browser. Only HTTPS links are opened.
Status open_model_license(AppState& state, AppHandle& app, std::string_view model_id, bool source);

// Copies the checkpoint at `source_path` into the library once its size and SHA-256 match the
// catalog, rescans the library and emits "state-changed". Refused while an update is being
// installed, and for a model whose terms need accepting unless `accepted_terms`.
Status import_catalog_model(AppState& state, AppHandle& app, std::string_view model_id,
                            std::string_view source_path, bool accepted_terms);

}  // namespace brivane
