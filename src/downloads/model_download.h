#pragma once

// The download commands' bodies: one model download at a time, found in the catalog or the
// editing-model list, registered in AppState::active_downloads with its cancel flag, reported
// in the runtime status and on "worker-message".

#include <functional>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "base/app_error.h"
#include "downloads/download_client.h"
#include "downloads/model_file_download.h"
#include "editing/edit_records.h"
#include "host/app_handle.h"

namespace brivane {

inline constexpr std::string_view kAnotherDownloadActive =
    "another model download is already active";
inline constexpr std::string_view kNotBeingDownloaded = "that model is not being downloaded";

using EditModelSource = std::function<Result<std::vector<EditModel>>(const AppPaths&)>;

// What the program fixes and tests replace.
struct DownloadSeams {
  DownloadClientOptions client;
  // The editing-model list; empty: load_edit_models.
  EditModelSource edit_models;
  TransferSeams transfer;
};

// Downloads every file of the model `model_id` names (an image, then a video, then an editing
// model). Refusals before the registration change nothing and emit nothing; after it the
// outcome is written to the runtime status and sent as one message, and the result is the
// download's error ("download cancelled" after a cancel). Blocks for the whole transfer.
Status download_model(AppState& state, AppHandle& app, std::string_view model_id,
                      bool accepted_terms, const DownloadSeams& seams = {});

// Sets the cancel flag of the running download of `model_id`; the download reports the rest.
Status cancel_download(AppState& state, std::string_view model_id);

}  // namespace brivane
