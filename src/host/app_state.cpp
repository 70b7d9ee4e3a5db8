#include "host/app_state.h"

#include "catalog/model_library.h"
#include "host/data_version.h"
#include "platform/files.h"

namespace brivane {

Result<std::shared_ptr<AppState>> create_app_state() {
  TRY_ASSIGN(auto paths, resolve_app_paths());
  const std::string label = app_version_label();
  // Settings recovery is decided by the settings file; until it can be read it never waits.
  const bool settings_need_recovery = false;
  TRY(reconcile_data_version(paths, label, settings_need_recovery));

  TRY_ASSIGN(auto queue, open_work_queue(paths.database_path));
  // A catalog that does not read ends start-up with its Json error (the store closes with it).
  TRY_ASSIGN(auto catalog, catalog_manifest_from_json(builtin_catalog_text()));
  refresh_installed_models(catalog, paths.models_dir);
  auto state = std::make_shared<AppState>(paths, std::move(queue));
  {
    TRY_ASSIGN(auto part, lock_state(state->catalog));
    *part = std::move(catalog);
  }

  // A first run: neither the settings file nor the older flat one exists yet.
  state->pick_accelerator_pending = !platform::path_exists(paths.settings_path) &&
                                    !platform::path_exists(paths.legacy_settings_path);
  return state;
}

}  // namespace brivane
