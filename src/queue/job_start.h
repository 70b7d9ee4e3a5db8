#pragma once

// The Enhance action: a batch is checked against the settings rules, the engine's codecs, the
// catalog and the current queue, each item gets a job id, an output name and a request, the
// jobs are stored queued and the runner is asked to start the oldest.

#include <filesystem>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "host/app_paths.h"
#include "queue/batch_input.h"
#include "queue/job_request.h"

namespace brivane {

// The models of the batch, checked against the catalog (held locked throughout) and, for a
// custom checkpoint, the file system.
Result<JobModelSelection> validate_job_models(AppState& state, const StartBatchInput& input);

// The requested folder, or the default output folder when the text is blank; created when
// missing; answered as its canonical path. Validation "output path is not a directory" when it
// names something else; file-system failures are I/O errors.
Result<std::filesystem::path> resolve_output_directory(const AppPaths& paths,
                                                       std::string_view requested);

// Stores one queued job per item or none: every check runs first and the jobs go in one
// transaction. Then runs the queue runner and emits "state-changed".
Status start_jobs(AppState& state, AppHandle& app, const StartBatchInput& input);

}  // namespace brivane
