#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "platform/os_error.h"

namespace brivane::platform {
using detail::path_call_failure;
using detail::retry_on_eintr;

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
  TRY(detail::check_path_bytes(path));
  // Close-on-exec, so no child keeps the lock after this process has gone. Never through a
  // link: that would make or lock a file elsewhere.
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return path_call_failure("open", path);
  if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return path_call_failure("flock", path);
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace brivane::platform
