#pragma once

#include <filesystem>
#include <functional>

#include "base/app_error.h"

namespace brivane {

// Makes a hard link `link` to `existing`.
using LinkMaker =
    std::function<Status(const std::filesystem::path& existing, const std::filesystem::path& link)>;

// Copies the folder `source` into `destination` (created with its missing parents): folders are
// made new, every other entry (a file or a link of any kind, never followed) is hard-linked and
// copied only when the link cannot be made, such as across volumes. The first failure ends the
// copy with an Io error; what was copied so far stays.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination, const LinkMaker& link = {});

}  // namespace brivane
