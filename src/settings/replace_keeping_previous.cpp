#include "settings/replace_keeping_previous.h"

#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

// A second name for the current content; a copy where the file system has no hard links.
Status keep_previous(const fs::path& target, const fs::path& previous) {
  if (platform::entry_exists(previous)) TRY(platform::remove_file(previous));
  // No link possible there, or the name taken again since the removal: a copy written over it.
  if (auto linked = platform::link_new_name(target, previous); linked && *linked) return {};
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

  // A new file every time: never the file a link under that name leads to. A failed write
  // leaves nothing under the name.
  TRY(platform::write_file_flushed(temp, write));
  Status swapped = [&]() -> Status {
    // Only the regular file just written takes the target's name, not whatever replaced it
    // since.
    TRY(platform::regular_file_length(temp));
    // The target is never moved aside: it keeps its name until the rename below replaces it,
    // so an interruption at any step still finds a complete document there.
    const bool had_target = platform::regular_file_exists(target);
    if (had_target) TRY(keep_previous(target, previous));
    Status renamed = platform::rename_file(temp, target);
    // The kept copy has served once the rename is done, whether or not the folder flush works.
    if (had_target) (void)platform::remove_file(previous);
    return renamed;
  }();
  if (!swapped) {
    // The document was not saved: its temporary file goes too.
    (void)platform::remove_file_if_present(temp);
    return swapped;
  }
  return platform::sync_folder(folder);
}

}  // namespace brivane
