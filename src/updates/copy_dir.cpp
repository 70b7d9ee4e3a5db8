#include "updates/copy_dir.h"

#include <system_error>

#include "platform/file_streams.h"
#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

Status copy_dir_recursive(const fs::path& source, const fs::path& destination,
                          const LinkMaker& link) {
  TRY(platform::create_dirs(destination));
  std::error_code ec;
  fs::directory_iterator entries(source, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(AppError::io_errno(ec.value()));
    const fs::path& from = entries->path();
    const fs::path to = destination / from.filename();
    // A link to a folder is an entry like a file: linked or copied as a link, never entered.
    const fs::file_status status = entries->symlink_status(ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
    if (fs::is_directory(status)) {
      TRY(copy_dir_recursive(from, to, link));
      continue;
    }
    if (link) {
      if (link(from, to)) continue;
    } else {
      auto linked = platform::link_new_name(from, to);
      if (linked && !*linked) return fail(AppError::io(to.string() + " already exists"));
      if (linked) continue;
    }
    // No link could be made (another volume, a file system without them): a copy serves.
    TRY(platform::copy_entry(from, to));
  }
  if (ec) return fail(AppError::io_errno(ec.value()));
  return {};
}

}  // namespace brivane
