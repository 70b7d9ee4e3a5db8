#pragma once

#include <filesystem>

#include "base/app_error.h"

namespace brivane {

// Every location the program keeps its own data in; fixed once at start-up.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path models_dir;
  std::filesystem::path database_path;
  std::filesystem::path settings_path;
  std::filesystem::path benchmark_path;
  std::filesystem::path work_dir;
  std::filesystem::path legacy_settings_path;
  std::filesystem::path default_output_dir;
};

// The product folder "Brivane" under the user's local application-data folder.
Result<std::filesystem::path> product_dir();

// Finds the per-user folders and creates the data root, the model library and the work folder.
// Config "home directory unavailable" when a per-user folder cannot be named; Io when a folder
// cannot be created.
Result<AppPaths> resolve_app_paths();

}  // namespace brivane
