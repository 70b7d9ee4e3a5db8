#pragma once

// Removing and making folders for the folders above: links are never followed, and every error
// names the call and the path that failed.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane::platform {

// Removes whatever has the name `path`: a file or a link itself, a folder with everything in
// it. A link is never followed, neither at `path` nor inside the folder, so nothing outside it
// is touched. Nothing under the name is no error.
Status remove_tree(const std::filesystem::path& path);

// A new folder below `parent`, named `prefix` and six random characters, that only this user
// may enter (mode 0700): a name nobody could have prepared.
Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix);

// A folder of a fixed name that only this user can reach: made with mode 0700 when missing (its
// parent must exist). One already there must be a folder itself, not a link, owned by this user
// and closed to everyone else; anything else under the name fails, as another user may have
// placed it there.
Status ensure_private_folder(const std::filesystem::path& path);

// The system's own reason in the error of a call above ("<call> <path>: <reason>"), for a message
// that names its path in its own words. Any other text is given back whole.
std::string system_reason(const AppError& error);

}  // namespace brivane::platform
