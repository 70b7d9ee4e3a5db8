#include "settings/replace_keeping_previous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

std::unexpected<AppError> errno_failure() {
  return fail(AppError::io_errno(errno));
}

// Writes the whole content to `path` (created or truncated) and flushes it to disk.
Status write_flushed(const fs::path& path, const platform::ContentWriter& produce) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno_failure();
  platform::UniqueFd fd(raw);
  platform::FileSink sink(fd.get());
  TRY(produce(sink));
  if (::fsync(fd.get()) != 0) return errno_failure();
  // A late write error (quota, network file systems) can surface only at close.
  if (::close(fd.release()) != 0) return errno_failure();
  return {};
}

Status sync_folder(const fs::path& folder) {
  const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return errno_failure();
  platform::UniqueFd fd(raw);
  // Some file systems cannot flush a folder; the rename has happened all the same.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno_failure();
  return {};
}

bool is_plain_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A second name for the current content; a copy where the file system has no hard links.
Status keep_previous(const fs::path& target, const fs::path& previous) {
  if (has_metadata(previous) && ::unlink(previous.c_str()) != 0) return errno_failure();
  if (::link(target.c_str(), previous.c_str()) == 0) return {};
  TRY_ASSIGN(std::string old, platform::read_file(target));
  return write_flushed(previous, [&old](platform::FileSink& sink) { return sink.write(old); });
}

fs::path with_suffix(const fs::path& target, const char* suffix) {
  fs::path p = target;
  p += suffix;
  return p;
}

}  // namespace

fs::path temporary_sibling(const fs::path& target) {
  return with_suffix(target, ".tmp");
}
fs::path previous_sibling(const fs::path& target) {
  return with_suffix(target, ".previous");
}

Status replace_file_keeping_previous(const fs::path& target, std::string_view content) {
  return replace_file_keeping_previous_with(
      target, [content](platform::FileSink& sink) { return sink.write(content); });
}

Status replace_file_keeping_previous_with(const fs::path& target,
                                          const platform::ContentWriter& write) {
  const fs::path temp = temporary_sibling(target);
  const fs::path previous = previous_sibling(target);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  TRY(write_flushed(temp, write));
  // The target is never moved aside: it keeps its name until the rename below replaces it, so
  // an interruption at any step still finds a complete document there.
  const bool had_target = is_plain_file(target);
  if (had_target) TRY(keep_previous(target, previous));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto failure = errno_failure();
    if (had_target) ::unlink(previous.c_str());
    return failure;
  }
  TRY(sync_folder(folder));
  if (had_target) ::unlink(previous.c_str());
  return {};
}

}  // namespace brivane
