#pragma once

// Finished work on disk: opening and revealing outputs, the output folder, and preview
// requests. The page never names an arbitrary file: only what the queue produced passes.

#include <filesystem>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

// The canonical path of an output the page may open: the exact output path of a completed job,
// or the same file as the output the engine reported last; in both cases only while it is an
// existing regular file.
Result<std::filesystem::path> authorize_output_path(AppState& state, std::string_view path);

// The folder that holds an output; Validation "output directory is unavailable" for a path
// without one.
Result<std::filesystem::path> output_folder(const std::filesystem::path& output);

Status open_result(AppState& state, AppHandle& app, std::string_view path);
// Opens the folder that holds the output; the file itself is not selected.
Status reveal_result(AppState& state, AppHandle& app, std::string_view path);
Status open_output_directory(AppState& state, AppHandle& app);
// Asks the engine again for the preview of a media item (the row becomes pending first) or of
// the last output.
Status probe_path(AppState& state, AppHandle& app, std::string_view path);
// Asks for the preview of the newest completed output of an image, unless it is already shown.
Status request_image_comparison(AppState& state, std::string_view media_id);

}  // namespace brivane
