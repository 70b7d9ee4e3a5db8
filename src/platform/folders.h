#pragma once

// Removing and making folders for the folders above: links are never followed, and every error
// names the call and the path that failed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane::platform {

// Removes whatever has the name `path`: a file or a link itself, a folder with everything in
// it. A link is never followed, neither at `path` nor inside the folder, so nothing outside it
// is touched. Nothing under the name is no error.
Status remove_tree(const std::filesystem::path& path);

// Removes the entries directly in `folder` that `pick` chooses by name and kind (a link's kind
// is a link: it is never followed): a folder with everything in it, anything else by its name
// alone. Every chosen entry is tried; a listing that fails is the result, else the first removal
// that failed. A missing folder holds nothing.
using EntryPick =
    std::function<bool(const std::filesystem::path& name, std::filesystem::file_type kind)>;
Status remove_entries(const std::filesystem::path& folder, const EntryPick& pick);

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
