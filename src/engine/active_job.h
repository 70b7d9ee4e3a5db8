#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "queue/engine_link.h"

namespace brivane {

// The job or benchmark run the engine holds, with its scratch folder, when the user first
// cancelled it, and whether the engine had to be stopped for it. Lives behind its own lock;
// every operation below expects the caller to hold it.
struct ActiveJobRecord {
  std::string job_id;
  std::optional<std::filesystem::path> scratch_directory;
  std::optional<std::chrono::steady_clock::time_point> cancel_requested_at;
  bool force_stopped = false;
  // The work is a benchmark run, not a job with a row: only a benchmark's outcome ends it.
  bool benchmark = false;

  bool operator==(const ActiveJobRecord&) const = default;
};

// Scratch folders are named this prefix and a new UUID, beside the job's output.
inline constexpr std::string_view kScratchPrefix = ".brivane-job-";
// Whether a folder name is a scratch folder's: the prefix, then a version-4 UUID in lower-case
// hyphenated form.
bool is_scratch_folder_name(std::string_view name);

// Removes the previous job's folder (one that cannot be removed is given up, with a line on
// standard error), then records this job and, for a job whose request names an output file,
// makes a new empty folder beside that file and names it in the request. A folder that cannot
// be made there is the job's own fault.
JobPreparation prepare_job_scratch(ActiveJobRecord& record, std::string_view job_id,
                                   nlohmann::json& request);
// Removes the recorded folder with its contents; one that is already gone counts as removed.
// On failure the path is kept so a later call tries again; the error names the folder.
Status remove_job_scratch(ActiveJobRecord& record);
// Removes the folder and clears the record. The record is cleared also when the folder cannot
// be removed: the folder is given up and the error, which names it, returned for the report.
Status finish_active_job(ActiveJobRecord& record);

}  // namespace brivane
