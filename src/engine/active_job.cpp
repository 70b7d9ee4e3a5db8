#include "engine/active_job.h"

#include <cstdio>

#include "base/uuid.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

// The output member each request type names, or empty for requests that write no file.
std::string_view output_member(const nlohmann::json& request) {
  auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return {};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "video_job_request") return "output_video_path";
  if (name == "job_request" || name == "edit_job_request") return "output_path";
  return {};
}

}  // namespace

bool is_scratch_folder_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return false;
  const std::string_view uuid = name.substr(kScratchPrefix.size());
  if (uuid.size() != 36 || uuid[14] != '4') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

JobPreparation prepare_job_scratch(ActiveJobRecord& record, std::string_view job_id,
                                   nlohmann::json& request) {
  using Ready = std::optional<JobFolderFault>;
  if (Status removed = remove_job_scratch(record); !removed) {
    // Given up: a folder that cannot be removed must not keep every later job from starting.
    std::fprintf(stderr, "%s\n", format_app_error(removed.error()).c_str());
    record.scratch_directory.reset();
  }
  record.job_id = std::string(job_id);
  record.cancel_requested_at.reset();
  record.force_stopped = false;
  record.benchmark = false;

  if (!request.is_object()) return Ready{};
  if (const auto type = request.find("type"); type != request.end() && *type == "benchmark_request")
    record.benchmark = true;
  const std::string_view member = output_member(request);
  if (member.empty()) return Ready{};
  auto data = request.find("data");
  if (data == request.end() || !data->is_object()) return Ready{};
  auto output = data->find(member);
  if (output == data->end() || !output->is_string()) return Ready{};
  const std::filesystem::path folder =
      std::filesystem::path(output->get<std::string>()).parent_path();
  if (folder.empty()) return Ready{};

  std::filesystem::path scratch = folder / (std::string(kScratchPrefix) + new_uuid_v4());
  // One folder only: a missing output folder is the job's fault here, not something to create.
  if (auto made = platform::create_folder(scratch, 0777); !made)
    return Ready(JobFolderFault{
        "the output folder " + platform::path_to_text(folder) +
        " cannot hold the job's working folder: " + platform::system_reason(made.error())});

  const std::string text = platform::path_to_text(scratch);
  if (member == "output_video_path") {
    (*data)["temporary_directory"] = text;
  } else {
    (*data)["scratch_directory"] = text;
    (*data)["output_temporary_directory"] = text;
  }
  record.scratch_directory = std::move(scratch);
  return Ready{};
}

Status remove_job_scratch(ActiveJobRecord& record) {
  if (!record.scratch_directory) return {};
  if (auto removed = platform::remove_tree(*record.scratch_directory); !removed) {
    return fail(AppError::io("the temporary folder " +
                             platform::path_to_text(*record.scratch_directory) +
                             " could not be removed: " + platform::system_reason(removed.error())));
  }
  record.scratch_directory.reset();
  return {};
}

Status finish_active_job(ActiveJobRecord& record) {
  Status removed = remove_job_scratch(record);
  // The job has ended either way; a folder that stays is given up, since keeping it would keep
  // the job in the engine's hands and every later job from starting.
  record = ActiveJobRecord{};
  return removed;
}

}  // namespace brivane
