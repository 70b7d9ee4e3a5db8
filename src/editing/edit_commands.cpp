/*
 * Checks and queues one image edit, opens the links of an editing model, and records where the
 * editing runtime was found. start_edit runs its checks first, gathers the resolved paths in an
 * EditJobPlan, turns input and plan into the request text, stores that as a queued job and then
 * starts the queue. The job is inserted only after the checks have passed, so a refused request
 * leaves no row behind.
 */
#include "editing/edit_commands.h"

#include <algorithm>

#include "base/path_join.h"
#include "base/uuid.h"
#include "editing/edit_records.h"
#include "editing/edit_runtime.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "queue/job_start.h"
#include "queue/media_list.h"
#include "queue/queue_runner.h"

namespace brivane {

namespace {

// Each check takes its part's lock alone and lets it go before the next.
Status check_engine(AppState& state) {
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (runtime->worker != "ready")
      return fail(validation_error("Wait for the editing worker to become ready."));
  }
  TRY_ASSIGN(auto engine, lock_state(state.engine));
  // The engine slot can be empty, so has_value is tested before the features are read.
  if (!engine->has_value() || !engine_supports_editing((*engine)->features))
    return fail(validation_error("This worker does not support editing. Update Brivane."));
  return {};
}

Status check_device(AppState& state, std::string_view device) {
  TRY_ASSIGN(auto capabilities, lock_state(state.capabilities));
  const auto& devices = capabilities->devices;
  const bool found = std::any_of(devices.begin(), devices.end(),
                                 [&](const DeviceInfo& d) { return d.id == device; });
  if (!found) return fail(validation_error("The selected editing GPU is unavailable."));
  return {};
}

// The database lock covers only the lookup and is released before the disk is asked. A record
// marked ready is not enough, as the file may have gone since it was probed.
Result<MediaItem> editable_media(AppState& state, std::string_view media_id) {
  std::optional<MediaItem> item;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(item, media_by_id(*db, media_id));
  }
  if (!item) return fail(validation_error("Choose an image to edit."));
  if (item->kind != "image" || item->probe_status != "ready" ||
      !platform::regular_file_exists(item->path))
    return fail(validation_error("Wait for a valid image preview before editing."));
  return std::move(*item);
}

}  // namespace

Status store_edit_runtime_path(AppState& state) {
  const EngineSearch search = default_engine_search(state.engine_handles.config.resource_dir);
  std::string found = first_edit_runtime(
      edit_runtime_candidates(running_edit_runtime_sources(state.paths.data_dir, search)));
  // Taken after the search, so the lock is held only for the assignment.
  TRY_ASSIGN(auto stored, lock_state(state.edit_runtime_path));
  *stored = std::move(found);
  return {};
}

Status start_edit(AppState& state, AppHandle& app, const StartEditInput& input) {
  // Held until the function returns, so the guard against an update also covers the insert and the
  // start of the job.
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  TRY(ensure_queue_idle(state));
  TRY(check_engine(state));

  TRY_ASSIGN(auto models, load_edit_models(state.paths));
  auto model = find_edit_model(std::move(models), input.model_id);
  if (!model) return fail(validation_error("Unknown editing model."));
  // A value here is the text of the refusal; an empty optional means the input passed.
  if (auto broken = validate_edit_input(input, model->terms_acceptance_required, model->installed))
    return fail(validation_error(std::string(*broken)));
  TRY(check_device(state, input.device));

  // The engine runs the runtime; here it only has to be a file the user can point at.
  TRY(check_path_argument("runtime_path", input.runtime_path));
  // The plan stores this canonical path, so the job names the same path that is checked next.
  TRY_ASSIGN(auto runtime, platform::canonical_path(input.runtime_path));
  if (!platform::regular_file_exists(runtime))
    return fail(validation_error("Choose the native editing runtime."));

  TRY_ASSIGN(const MediaItem item, editable_media(state, input.media_id));
  TRY_ASSIGN(const auto output_dir, resolve_output_directory(state.paths, input.output_directory));

  EditJobPlan plan;
  // Chosen before the paths because the output name is built from it; the job row carries the same
  // identifier.
  plan.job_id = new_uuid_v4();
  plan.model_id = model->model_id;
  // The same folder that download_model_files fills for this family.
  plan.bundle_dir = state.paths.models_dir / model->family;
  plan.image_path = item.path;
  plan.output_path = output_dir / edit_output_name(item.path, plan.job_id);
  plan.runtime_path = std::move(runtime);
  const std::string request = edit_job_request_text(input, plan);
  {
    // The row must exist before the queue is started, and the block releases the database lock
    // before that happens.
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY(insert_queued_job(*db, plan.job_id, item.id, request));
  }
  TRY(run_zudu_job(state, app));
  emit_state_changed(app);
  return {};
}

Status open_edit_link(AppState& state, AppHandle& app, std::string_view model_id,
                      std::string_view link) {
  TRY_ASSIGN(auto models, load_edit_models(state.paths));
  auto model = find_edit_model(std::move(models), model_id);
  if (!model) return fail(validation_error("Unknown editing model."));
  // The caller picks one of two names and the address comes from the model's record, so an
  // arbitrary address cannot be passed in. The pointer refers into model, which lives until the
  // function returns.
  const std::string* address = link == "source"    ? &model->source_url
                               : link == "license" ? &model->license_url
                                                   : nullptr;
  if (!address) return fail(validation_error("Unknown link."));
  if (auto opened = app.open(*address); !opened)
    return fail(validation_error(format_app_error(opened.error())));
  return {};
}

}  // namespace brivane
