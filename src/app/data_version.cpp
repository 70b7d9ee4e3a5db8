#include "app/data_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/backup.h"
#include "host/version.h"
#include "platform/files.h"

namespace brivane {

namespace {

Status write_marker(const AppPaths& paths, std::string_view label) {
  const auto temp = paths.data_dir / "data-version.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  size_t written = 0;
  while (written < label.size()) {
    ssize_t n = ::write(fd, label.data() + written, label.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(AppError::io_errno(errno));
  if (std::rename(temp.c_str(), (paths.data_dir / "data-version.json").c_str()) != 0)
    return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace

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
  return write_marker(paths, label);
}

}  // namespace brivane
