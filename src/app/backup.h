#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_error.h"
#include "host/app_paths.h"

namespace brivane {

// Copies the small data files and a compacted copy of the job store into a new folder under
// "backups" in the data root, named from the label and a fresh UUID. Answers that folder. Only
// regular files are copied: anything else under a data file's name (a folder, a pipe) is left
// out and named in one warning on stderr. A set that fails part-way is removed whole, so every
// set under "backups" is a complete one.
Result<std::filesystem::path> backup_data(const AppPaths& paths, std::string_view label);

// A Database error with, when "backups" holds a set with a copy of the job store, the newest
// such set's folder added: where the user can restore a store that cannot be opened from.
AppError with_backup_set(const AppPaths& paths, AppError error);

// The label with every character other than an ASCII letter or digit replaced by "_".
std::string backup_label_text(std::string_view label);

}  // namespace brivane
