#include "commands/model_removal.h"

#include <string>
#include <utility>
#include <vector>

#include "catalog/model_commands.h"
#include "editing/edit_removal.h"
#include "queue/job_request.h"

namespace brivane {

namespace {

constexpr const char* kFinishProcessing = "finish or cancel processing before removing a model";

// A queued job names its model's file in its stored request: removing the file would leave the
// job to fail when its turn comes, so every active job counts, not only the running one.
Status refuse_while_a_job_uses(AppState& state, std::string_view model_id,
                               std::string_view model_path) {
  std::vector<std::pair<std::string, std::string>> requests;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(requests, active_job_requests(*db));
  }
  for (const auto& [media_id, request] : requests) {
    if (request_names_model(request, model_id, model_path))
      return fail(validation_error(kFinishProcessing));
  }
  return {};
}

}  // namespace

Status remove_model(AppState& state, AppHandle& app, std::string_view model_id) {
  // Held to the end: no job, download finish or update installation runs beside a removal.
  TRY_ASSIGN(auto update_guard, lock_state(state.queue_runner_lock));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->active_job_id.empty()) return fail(validation_error(kFinishProcessing));
  }
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->download_model_id.empty())
      return fail(
          validation_error("wait for the current download to finish before removing a model"));
  }
  TRY_ASSIGN(const auto image, find_image_model_file(state, model_id));
  TRY(refuse_while_a_job_uses(state, model_id, image ? image->installed_path : ""));
  if (image) {
    TRY(remove_image_model_file(state, image->path));
  } else {
    TRY_ASSIGN(const bool removed, remove_edit_model_files(state.paths, model_id));
    if (!removed) return fail(validation_error("unknown image model"));
  }
  emit_state_changed(app);
  return {};
}

}  // namespace brivane
