/*
 * Translates the mode, size and modification time of a stat record into a FileStatus.
 */
#pragma once

// Private to src/platform: a stat(2) record as the platform's FileStatus.

#include <sys/stat.h>

#include "platform/file_status.h"

namespace brivane::platform::detail {

inline FileStatus to_file_status(const struct stat& st) {
  FileStatus status;
  // Sockets, devices and pipes match no branch and keep the default kind.
  if (S_ISREG(st.st_mode))
    status.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode))
    status.kind = FileKind::folder;
  else if (S_ISLNK(st.st_mode))
    status.kind = FileKind::link;
  // A negative size becomes 0, since the cast would wrap it to a huge number.
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.modified_seconds = st.st_mtim.tv_sec;
  status.modified_nanoseconds = st.st_mtim.tv_nsec;
  return status;
}

}  // namespace brivane::platform::detail
