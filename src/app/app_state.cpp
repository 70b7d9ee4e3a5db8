#include "app/app_state.h"

#include "app/data_version.h"
#include "catalog/model_library.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_document.h"

namespace brivane {

Result<std::shared_ptr<AppState>> create_app_state() {
  TRY_ASSIGN(auto paths, resolve_app_paths());
  const std::string label = app_version_label();
  TRY(reconcile_data_version(paths, label, settings_need_recovery(paths.settings_path)));

  TRY_ASSIGN(auto queue, open_work_queue(paths.database_path));
  // A catalog that does not read ends start-up with its Json error (the store closes with it).
  TRY_ASSIGN(auto catalog, catalog_manifest_from_json(builtin_catalog_text()));
  refresh_installed_models(catalog, paths.models_dir);
  auto state = std::make_shared<AppState>(paths, std::move(queue));
  {
    TRY_ASSIGN(auto part, lock_state(state->catalog));
    *part = std::move(catalog);
  }

  // A first run: neither the settings file (nor the previous copy the loader falls back to) nor
  // the older flat one exists yet. Decided before loading, which writes nothing.
  state->pick_accelerator_pending = !platform::path_exists(paths.settings_path) &&
                                    !platform::path_exists(previous_sibling(paths.settings_path)) &&
                                    !platform::path_exists(paths.legacy_settings_path);
  auto loaded = load_or_import_settings(paths);
  {
    TRY_ASSIGN(auto settings, lock_state(state->settings));
    *settings = std::move(loaded.settings);
  }
  {
    TRY_ASSIGN(auto recipes, lock_state(state->recipes));
    *recipes = std::move(loaded.recipes);
  }
  return state;
}

}  // namespace brivane
