/*
 * Asks the system what is at a path and returns it as a FileStatus or an error. The existence
 * checks build on those two calls and turn each error into a plain no.
 */
#include "platform/file_status.h"

#include <unistd.h>

#include "platform/os_error.h"
#include "platform/stat_detail.h"

namespace brivane::platform {

Result<FileStatus> file_status(const std::filesystem::path& path) {
  TRY(detail::check_path_bytes(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return detail::path_call_failure("stat", path);
  return detail::to_file_status(st);
}

Result<FileStatus> link_status(const std::filesystem::path& path) {
  TRY(detail::check_path_bytes(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return detail::path_call_failure("lstat", path);
  return detail::to_file_status(st);
}

bool regular_file_exists(const std::filesystem::path& path) {
  auto status = file_status(path);
  return status && status->kind == FileKind::regular;
}

bool entry_exists(const std::filesystem::path& path) {
  return link_status(path).has_value();
}

bool may_execute(const std::filesystem::path& path) {
  // The system reads the path only up to a NUL byte and could answer for a different file.
  if (detail::holds_nul(path.native())) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace brivane::platform
