#pragma once

// What is at a path, as the system's stat calls see it, for the folders above that only ask.

#include <cstdint>
#include <filesystem>

#include "base/app_error.h"

namespace brivane::platform {

enum class FileKind { regular, folder, link, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // The last modification: whole seconds since 1970 and the nanoseconds past them.
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

// stat(2), links followed. The error names the call and the path.
Result<FileStatus> file_status(const std::filesystem::path& path);
// lstat(2): a link is described itself, never followed.
Result<FileStatus> link_status(const std::filesystem::path& path);

// A regular file at `path`, links followed; any failure to look counts as "no".
bool regular_file_exists(const std::filesystem::path& path);
// Something has the name `path` (a dangling link too), links not followed; any failure to look
// counts as "no".
bool entry_exists(const std::filesystem::path& path);
// This user may run the file at `path` (access(2) with X_OK).
bool may_execute(const std::filesystem::path& path);

}  // namespace brivane::platform
