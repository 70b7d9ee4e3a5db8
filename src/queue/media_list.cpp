#include "queue/media_list.h"

#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/path_text.h"
#include "queue/media_files.h"

namespace brivane {

namespace {

constexpr const char* kUpdateRunning = "An update is being installed";

// Refuses with the caller's text while any job is queued, starting, running or cancelling.
Status refuse_while_queue_active(AppState& state, const char* refusal) {
  bool active = false;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(active, queue_has_active_jobs(*db));
  }
  if (active) return fail(validation_error(refusal));
  return {};
}

// The display name: the final component, or "Media" when it is not UTF-8 text.
std::string media_name(const std::filesystem::path& canonical) {
  const std::string name = canonical.filename().native();
  return is_valid_utf8(name) ? name : std::string("Media");
}

// Deletes every media item; the probes still owed to them are withdrawn from the engine.
Status delete_all_media_and_probes(AppState& state) {
  std::vector<std::string> pending;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(pending, pending_probe_paths(*db));
    TRY(delete_all_media(*db));
  }
  state.engine_link->withdraw_probes(pending);
  return {};
}

}  // namespace

Result<LockGuard<Nothing>> guard_against_update(AppState& state) {
  if (state.update_state.update_installing) return fail(validation_error(kUpdateRunning));
  TRY_ASSIGN(auto held, lock_state(state.queue_runner_lock));
  // An installation may have begun while this command waited for the lock.
  if (state.update_state.update_installing) return fail(validation_error(kUpdateRunning));
  return held;
}

Status ensure_queue_idle(AppState& state) {
  return refuse_while_queue_active(
      state, "the processing queue is already active; cancel it before starting another batch");
}

nlohmann::json build_media_probe_request(AppState& state, std::string_view media_path) {
  // A poisoned settings lock sends no FFmpeg choice rather than failing the probe.
  std::string ffmpeg;
  if (auto settings = lock_state(state.settings)) ffmpeg = (*settings)->external_ffmpeg_path;
  return {
      {"type", "media_probe_request"},
      {"data", {{"media_path", media_path}, {"max_dimension", 2048}, {"external_ffmpeg", ffmpeg}}}};
}

Status reset_runtime_after_clear(AppState& state) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = 0.0;
  runtime->last_output_path.clear();
  runtime->result_preview_data_url.clear();
  runtime->throughput_unit.clear();
  runtime->active_tile_size = 0;
  runtime->elapsed_seconds = 0.0;
  runtime->estimated_remaining_seconds = 0.0;
  runtime->throughput = 0.0;
  if (runtime->worker == "ready") {
    runtime->status_title = "Ready";
    runtime->status_detail = "The isolated inference engine is ready.";
  }
  return {};
}

Status add_media(AppState& state, AppHandle& app, const std::vector<std::string>& paths,
                 bool replace) {
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  if (paths.size() > kMediaSelectionLimit)
    return fail(validation_error("too many media files were selected"));
  TRY(refuse_while_queue_active(
      state, "wait for the current queue to finish or cancel it before changing media"));
  // The whole selection is checked before anything is stored or deleted.
  TRY_ASSIGN(auto entries, collect_media_selection(paths));
  std::vector<NewMedia> rows;
  rows.reserve(entries.size());
  for (const MediaEntry& entry : entries) {
    rows.push_back({new_uuid_v4(), platform::path_to_text(entry.path), media_name(entry.path),
                    std::string(media_kind_text(entry.kind))});
  }
  std::vector<std::string> withdrawn;
  std::vector<std::string> added;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    // Changes the store refused before go first: the list must not change past them. While one
    // is still refused, so is this change.
    TRY(store_kept_changes(*db));
    if (replace) {
      TRY_ASSIGN(withdrawn, pending_probe_paths(*db));
    }
    // The whole selection or none of it: a half-added folder would leave the user to find which
    // files made it.
    TRY_ASSIGN(added, add_media_rows(*db, replace, rows));
  }
  if (replace) {
    state.engine_link->withdraw_probes(withdrawn);
    TRY(reset_runtime_after_clear(state));
  }
  // A probe that cannot be sent leaves the row pending; the engine client probes every pending
  // row once the engine is ready.
  for (const std::string& path : added)
    (void)state.engine_link->send(build_media_probe_request(state, path));
  emit_state_changed(app);
  return {};
}

Status select_media(AppState& state, AppHandle& app, std::string_view id) {
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY(mark_media_selected(*db, id));
  }
  emit_state_changed(app);
  return {};
}

Status remove_media(AppState& state, AppHandle& app, std::string_view id) {
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  // The page's title for the refusal names the item it could not remove.
  TRY(ensure_queue_idle(state));
  std::optional<MediaItem> removed;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(removed, media_by_id(*db, id));
    // A removal the store refuses (a full disk) is kept and written once it takes writes; the
    // list no longer shows the entry meanwhile.
    if (removed && !store_row_change(*db, MediaRemoval{std::string(id), removed->path}))
      state.engine_handles.store_refused = true;
  }
  if (removed && removed->probe_status == "pending")
    state.engine_link->withdraw_probes({removed->path});
  emit_state_changed(app);
  return {};
}

Status clear_media(AppState& state, AppHandle& app) {
  TRY_ASSIGN(auto update_lock, guard_against_update(state));
  TRY(ensure_queue_idle(state));
  TRY(delete_all_media_and_probes(state));
  TRY(reset_runtime_after_clear(state));
  emit_state_changed(app);
  return {};
}

}  // namespace brivane
