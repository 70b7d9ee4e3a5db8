#include "settings/settings_service.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "app/menu_model.h"
#include "base/text.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_document.h"
#include "settings/settings_validation.h"

namespace brivane {

namespace {

constexpr const char* kUpdateInstalling = "An update is being installed";
constexpr const char* kNeedsRecovery =
    "Settings need recovery. The original file has been preserved; open Check for Updates… and "
    "press Recover settings before saving changes.";

template <class T>
Result<T> copy_part(Locked<T>& part) {
  TRY_ASSIGN(auto guard, lock_state(part));
  return T(*guard);
}

// The installer raises its flag before it takes the queue-runner lock, so the flag is tested
// again once the lock is held: a command that waited out an installation still refuses.
Result<LockGuard<Nothing>> hold_queue_runner(AppState& state) {
  if (state.update_state.update_installing.load()) return fail(validation_error(kUpdateInstalling));
  TRY_ASSIGN(auto runner, lock_state(state.queue_runner_lock));
  if (state.update_state.update_installing.load()) return fail(validation_error(kUpdateInstalling));
  return runner;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool within(const std::optional<uint32_t>& value, uint32_t low, uint32_t high) {
  return !value || (*value >= low && *value <= high);
}

bool recipe_outputs_ok(const Recipe& r) {
  return one_of(r.output_format, {"", "png", "jpg", "tif", "webp"}) &&
         one_of(r.video_container, {"", "mp4", "mkv"}) &&
         one_of(r.video_codec, {"", "av1", "vp9", "auto", "ffv1", "h264", "hevc"}) &&
         within(r.jpeg_quality, 1, 100) && within(r.video_crf, 0, 51) &&
         within(r.deflicker_window, 1, 9);
}

// The menu lists the recipes, so it is rebuilt under the recipes lock; then the page is told.
Status announce_recipes(AppState& state, AppHandle& app) {
  {
    TRY_ASSIGN(auto recipes, lock_state(state.recipes));
    TRY(refresh_presets_menu(app, *recipes));
  }
  emit_state_changed(app);
  return {};
}

}  // namespace

Status save_settings_document(AppState& state) {
  // Saves come from commands and from the engine client, which does not take the queue-runner
  // lock. Two overlapping saves would write the one temporary file at once and could rename a
  // mixture into place, so saves take turns; copying inside the turn makes the last save
  // write the latest state.
  static std::mutex one_save_at_a_time;
  std::lock_guard<std::mutex> turn(one_save_at_a_time);
  // One part lock at a time, each only long enough to copy the part.
  TRY_ASSIGN(auto settings, copy_part(state.settings));
  TRY_ASSIGN(auto recipes, copy_part(state.recipes));
  const auto& path = state.paths.settings_path;
  // Read anew for every save: an unreadable file waits for recovery and is never overwritten.
  if (settings_need_recovery(path)) return fail(AppError::config(kNeedsRecovery));
  TRY(platform::create_dirs(path.parent_path()));
  const SettingsDocument document{kSettingsSchemaVersion, std::move(settings), std::move(recipes)};
  return replace_file_keeping_previous(path, settings_document_to_json(document));
}

Status save_settings(AppState& state, UiSettings settings) {
  TRY_ASSIGN(auto runner, hold_queue_runner(state));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    // Only work already handed to the engine counts; queued jobs read settings when they start.
    if (!runtime->active_job_id.empty())
      return fail(validation_error("Finish or cancel the current queue before changing settings."));
  }
  TRY(validate_settings(settings));
  TRY(check_settings_paths(settings));
  {
    TRY_ASSIGN(auto stored, lock_state(state.settings));
    *stored = std::move(settings);
  }
  return save_settings_document(state);
}

Status save_recipe(AppState& state, AppHandle& app, Recipe recipe) {
  TRY_ASSIGN(auto runner, hold_queue_runner(state));
  recipe.name = std::string(first_chars(trim_unicode(recipe.name), kMaxRecipeNameChars));
  if (recipe.name.empty() || !one_of(recipe.task, {"upscale", "denoise", "video"}))
    return fail(validation_error("recipe name or task is invalid"));
  if (!recipe_outputs_ok(recipe))
    return fail(validation_error("recipe contains unsupported output settings"));
  TRY(validate_recipe_stages(recipe));
  TRY(check_recipe_paths(recipe));
  {
    TRY_ASSIGN(auto recipes, lock_state(state.recipes));
    if (Recipe* stored = find_recipe_by_id(*recipes, recipe.id)) {
      *stored = std::move(recipe);
    } else if (recipes->size() < kMaxRecipes) {
      recipes->push_back(std::move(recipe));
    } else {
      return fail(validation_error("recipe limit reached"));
    }
  }
  TRY(save_settings_document(state));
  return announce_recipes(state, app);
}

Status delete_recipe(AppState& state, AppHandle& app, const std::string& id) {
  TRY_ASSIGN(auto runner, hold_queue_runner(state));
  {
    TRY_ASSIGN(auto recipes, lock_state(state.recipes));
    std::erase_if(*recipes, [&id](const Recipe& r) { return r.id == id; });
  }
  TRY(save_settings_document(state));
  return announce_recipes(state, app);
}

}  // namespace brivane
