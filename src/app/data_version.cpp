#include "app/data_version.h"

#include "app/backup.h"
#include "host/version.h"
#include "platform/files.h"

namespace brivane {

std::string app_version_label() {
  return std::string(kAppVersion);
}

Status reconcile_data_version(const AppPaths& paths, std::string_view label,
                              bool settings_need_recovery) {
  TRY(platform::create_dirs(paths.data_dir));
  auto marker = platform::read_text_file(paths.data_dir / "data-version.json");
  if (marker && *marker == label) return {};

  if (platform::path_exists(paths.settings_path) || platform::path_exists(paths.database_path)) {
    TRY(backup_data(paths, "before-version"));
  }
  if (settings_need_recovery) return {};
  return platform::replace_file(paths.data_dir / "data-version.json", label);
}

}  // namespace brivane
