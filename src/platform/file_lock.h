#pragma once

#include <filesystem>
#include <optional>

#include "base/app_error.h"
#include "platform/unique_fd.h"

namespace brivane::platform {

// An exclusive advisory lock (flock) on one file, held until the object goes away or the
// process ends, however it ends. Only others that ask for the same lock are kept out.
class FileLock {
 public:
  // Opens `path` (created when missing; a link under the name fails) and takes the lock without
  // waiting. Empty when another open of the file holds it: another process, or another FileLock of
  // this one. Io naming the call and the path when an OS call fails.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace brivane::platform
