#pragma once

// Every file of a model made of several files (a video or editing model) into its family
// folder, one after another, as one progress over the whole model.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "base/app_error.h"
#include "catalog/catalog_records.h"
#include "downloads/model_file_download.h"
#include "host/app_handle.h"
#include "platform/http_client.h"

namespace brivane {

// Checks the family once, then for each file in list order: the cancel flag, its name, and
// whether it already is the catalog's file (then it is neither fetched nor touched). The others
// go to download_model_file with the bytes of the files before it as base and the sum of all
// sizes as total. The first failure ends the run; nothing installed before it is undone.
Status download_model_files(const std::string& model_id, std::string_view family,
                            const std::vector<ModelFile>& files, const std::atomic<bool>& cancel,
                            platform::HttpClient& client, AppState& state, AppHandle& app,
                            const TransferSeams& seams = {});

}  // namespace brivane
