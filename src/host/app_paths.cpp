/*
 * Works out where the program keeps its data and makes the folders it needs. The local
 * application-data folder is the root: every path lies under its Brivane folder except the default
 * output folder. The models folder sits beside the data folder, not inside it. Only folders are
 * created here; the file paths are just named.
 */
#include "host/app_paths.h"

#include "platform/files.h"
#include "platform/known_folders.h"

namespace brivane {

namespace {
AppError home_unavailable() {
  return AppError::config("home directory unavailable");
}
}  // namespace

Result<std::filesystem::path> product_dir() {
  auto local = platform::local_app_data_dir();
  if (!local) return fail(home_unavailable());
  return *local / "Brivane";
}

Result<AppPaths> resolve_app_paths() {
  // All three have to be nameable, although only the local folder holds data.
  auto profile = platform::profile_dir();
  auto roaming = platform::roaming_app_data_dir();
  auto local = platform::local_app_data_dir();
  // Checked before the first create_dirs call, so a failure here leaves no folder behind.
  if (!profile || !roaming || !local) return fail(home_unavailable());

  const auto product = *local / "Brivane";
  AppPaths paths;
  paths.data_dir = product / "zudu";
  paths.models_dir = product / "models";
  TRY(platform::create_dirs(paths.data_dir));
  TRY(platform::create_dirs(paths.models_dir));
  paths.work_dir = paths.data_dir / "work";
  TRY(platform::create_dirs(paths.work_dir));
  auto desktop = platform::desktop_dir();
  // The profile folder stands in when no desktop folder is found.
  paths.default_output_dir = desktop ? *desktop : *profile;
  paths.database_path = paths.data_dir / "queue.sqlite3";
  paths.settings_path = paths.data_dir / "settings.json";
  paths.benchmark_path = paths.data_dir / "benchmark-latest.json";
  paths.legacy_settings_path = product / "settings.json";
  return paths;
}

}  // namespace brivane
