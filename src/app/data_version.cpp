#include "app/data_version.h"

#include <cstdio>

#include "app/backup.h"
#include "host/version.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/path_text.h"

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
  const auto marker_path = paths.data_dir / "data-version.json";
  // A file takes the place of a link or a pipe, never of a folder; the start goes on and the
  // comparison repeats at the next one.
  if (auto status = platform::link_status(marker_path);
      status && status->kind == platform::FileKind::folder) {
    std::fprintf(stderr, "the version marker is not written: a folder has its name: %s\n",
                 platform::path_to_text(marker_path).c_str());
    return {};
  }
  return platform::replace_file(marker_path, label);
}

}  // namespace brivane
