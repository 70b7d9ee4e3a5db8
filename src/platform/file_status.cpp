#include "platform/file_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace brivane::platform {

namespace {

FileStatus from_stat(const struct stat& st) {
  FileStatus status;
  if (S_ISREG(st.st_mode))
    status.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode))
    status.kind = FileKind::folder;
  else if (S_ISLNK(st.st_mode))
    status.kind = FileKind::link;
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.modified_seconds = st.st_mtim.tv_sec;
  status.modified_nanoseconds = st.st_mtim.tv_nsec;
  return status;
}

}  // namespace

Result<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return detail::path_call_failure("stat", path);
  return from_stat(st);
}

Result<FileStatus> link_status(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return detail::path_call_failure("lstat", path);
  return from_stat(st);
}

bool regular_file_exists(const std::filesystem::path& path) {
  auto status = file_status(path);
  return status && status->kind == FileKind::regular;
}

bool may_execute(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace brivane::platform
