/*
 * Evicts files from the kernel's page cache, each through its own descriptor: open, flush, advise,
 * close, in that order. A folder is walked recursively, and a failed open, flush or advice exits
 * with status 1.
 */
#include "page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  std::perror((std::string(what) + " " + path.string()).c_str());
  std::exit(1);
}

void drop_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  // Dirty pages are not dropped: a file written just before is flushed first.
  if (::fdatasync(fd) != 0) fail("fdatasync", path);
  // Length 0 reaches to the end of the file. The call returns its error number instead of setting
  // errno, so the number is stored there for perror.
  if (const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0) {
    errno = rc;
    fail("posix_fadvise", path);
  }
  ::close(fd);
}

}  // namespace

void drop_from_page_cache(const std::filesystem::path& path) {
  if (!std::filesystem::is_directory(path)) return drop_file(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    if (entry.is_regular_file()) drop_file(entry.path());
}

}  // namespace bench
