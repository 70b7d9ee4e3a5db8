/*
 * Writes backup sets and finds them again. backup_data makes the set's folder, fill_backup_set
 * copies the small files and then the job store into it, and a failure there removes the folder.
 * with_backup_set looks through the same folders to extend a Database error's text, so both must
 * agree on the layout: one folder per set under "backups", with the store's copy named
 * queue.sqlite3.
 */
#include "app/backup.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "queue/work_queue.h"

namespace brivane {

// Keeps the label within one folder name: "before-version" becomes "before_version", and a path
// separator cannot survive.
std::string backup_label_text(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!is_utf8_continuation(c)) {
      out.push_back('_');  // one "_" for a whole multi-byte character
    }
  }
  return out;
}

AppError with_backup_set(const AppPaths& paths, AppError error) {
  if (error.kind() != ErrorKind::Database) return error;
  std::optional<std::filesystem::path> newest;
  std::pair<std::int64_t, std::int64_t> newest_time;
  std::error_code ec;
  // Without a backups folder ec is set, the loop never runs and the error goes back unchanged. A
  // failure midway ends the search with the newest set found so far.
  for (std::filesystem::directory_iterator it(paths.data_dir / "backups", ec), end;
       !ec && it != end; it.increment(ec)) {
    auto status = platform::file_status(it->path() / "queue.sqlite3");
    if (!status) continue;
    const std::pair time{status->modified_seconds, status->modified_nanoseconds};
    // Pairs compare seconds first, then nanoseconds: (100, 9) is newer than (100, 5), and (101, 0)
    // newer than both. On equal times the set met first stays.
    if (!newest || time > newest_time) {
      newest = it->path();
      newest_time = time;
    }
  }
  if (!newest) return error;
  return AppError::database(error.text() + " (a backup set is in " +
                            platform::path_to_text(*newest) + ")");
}

namespace {

// Copies what the set holds into its new folder; answers the entries that were not copied.
Result<std::vector<std::filesystem::path>> fill_backup_set(const AppPaths& paths,
                                                           const std::filesystem::path& set_dir) {
  std::vector<std::filesystem::path> skipped;
  for (const char* name :
       {"settings.json", "benchmark-latest.json", "update-channel.json", "data-version.json"}) {
    const auto source = paths.data_dir / name;
    auto status = platform::file_status(source);
    // A file without a status, such as one not written yet, is passed over and not listed as
    // skipped.
    if (!status) continue;
    // A folder, a pipe or a socket under a data file's name holds nothing to restore; the start
    // reads it as an unreadable file.
    if (status->kind != platform::FileKind::regular) {
      skipped.push_back(source);
      continue;
    }
    TRY(platform::copy_into_new_file(source, set_dir / name, 0666));
  }

  // A store that does not exist yet is no error: the set then holds only the small files, and
  // with_backup_set passes over it.
  if (platform::path_exists(paths.database_path))
    TRY(backup_store_into(paths.database_path, set_dir / "queue.sqlite3"));
  return skipped;
}

}  // namespace

Result<std::filesystem::path> backup_data(const AppPaths& paths, std::string_view label) {
  // The UUID keeps sets with the same label apart, so a repeated backup gets its own folder.
  const auto set_dir =
      paths.data_dir / "backups" / (backup_label_text(label) + "-" + new_uuid_v4());
  TRY(platform::create_dirs(set_dir));

  auto filled = fill_backup_set(paths, set_dir);
  if (!filled) {
    // Half a set would pass for a backup beside the whole ones.
    if (auto removed = platform::remove_tree(set_dir); !removed)
      std::fprintf(stderr, "could not remove the unfinished backup set: %s\n",
                   format_app_error(removed.error()).c_str());
    // The copy's own error is answered, even when the removal failed as well.
    return fail(std::move(filled.error()));
  }
  // Skipped entries do not fail the backup: the set is kept and its folder answered.
  if (!filled->empty()) {
    std::string names;
    for (const auto& entry : *filled)
      names += (names.empty() ? "" : ", ") + platform::path_to_text(entry);
    std::fprintf(stderr, "the backup %s leaves out what is not a regular file: %s\n",
                 platform::path_to_text(set_dir).c_str(), names.c_str());
  }
  return set_dir;
}

}  // namespace brivane
