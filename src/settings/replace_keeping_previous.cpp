#include "settings/replace_keeping_previous.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

std::unexpected<AppError> errno_failure() {
  return fail(AppError::io_errno(errno));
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
  if (platform::hard_link(target, previous)) return {};
  TRY_ASSIGN(std::string old, platform::read_file(target));
  return platform::write_file_flushed(previous,
                                      [&old](platform::FileSink& sink) { return sink.write(old); });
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

  TRY(platform::write_file_flushed(temp, write));
  // The target is never moved aside: it keeps its name until the rename below replaces it, so
  // an interruption at any step still finds a complete document there.
  const bool had_target = is_plain_file(target);
  if (had_target) TRY(keep_previous(target, previous));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto failure = errno_failure();
    if (had_target) ::unlink(previous.c_str());
    return failure;
  }
  // The kept copy has served once the rename is done, whether or not the folder flush works.
  if (had_target) ::unlink(previous.c_str());
  return platform::sync_folder(folder);
}

}  // namespace brivane
