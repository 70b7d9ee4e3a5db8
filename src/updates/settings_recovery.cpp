#include "updates/settings_recovery.h"

#include "base/uuid.h"
#include "platform/files.h"
#include "settings/settings_document.h"
#include "settings/settings_service.h"
#include "updates/update_status.h"

namespace brivane {

namespace {

// The installer raises its flag before it takes the lock, so the flag is tested again once the
// lock is held: a recovery that waited out an installation still refuses.
Result<LockGuard<Nothing>> hold_update_install_lock(AppState& state) {
  if (state.update_state.update_installing.load())
    return fail(validation_error(kUpdateBeingInstalled));
  TRY_ASSIGN(auto held, lock_state(state.update_install_lock));
  if (state.update_state.update_installing.load())
    return fail(validation_error(kUpdateBeingInstalled));
  return held;
}

}  // namespace

Status recover_update_settings(AppState& state, AppHandle& app) {
  TRY_ASSIGN(auto install_lock, hold_update_install_lock(state));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->active_job_id.empty()) return fail(validation_error(kFinishBeforeRecovery));
  }
  const auto& settings_path = state.paths.settings_path;
  if (settings_need_recovery(settings_path)) {
    // A new name every time: an earlier recovery copy is never overwritten.
    const auto copy = state.paths.data_dir / ("settings.recovery-" + new_uuid_v4() + ".json");
    TRY(platform::rename_file(settings_path, copy));
  }
  LoadedSettings loaded = load_or_import_settings(state.paths);
  {
    TRY_ASSIGN(auto settings, lock_state(state.settings));
    *settings = std::move(loaded.settings);
  }
  {
    TRY_ASSIGN(auto recipes, lock_state(state.recipes));
    *recipes = std::move(loaded.recipes);
  }
  TRY(save_settings_document(state));
  emit_state_changed(app);
  return {};
}

}  // namespace brivane
