#pragma once

// Replaces a small JSON file (settings, benchmark result) so that a crash at any moment leaves
// a complete document under the target's name or, failing that, under TARGET.previous.

#include <filesystem>
#include <string_view>

#include "base/app_error.h"
#include "platform/files.h"

namespace brivane {

// TARGET.tmp: where the new content is written and flushed before it takes the target's place.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);
// TARGET.previous: the last content, kept while the swap happens.
std::filesystem::path previous_sibling(const std::filesystem::path& target);

// 1. The content is written to a new TARGET.tmp (whatever had that name is removed first, never
//    written through) and flushed to disk.
// 2. When the target is a file, a stale TARGET.previous is removed and the target is linked (or
//    copied) to TARGET.previous; the target itself stays in place.
// 3. TARGET.tmp, when it is still a regular file, is renamed over the target in one step and
//    the folder is flushed.
// 4. TARGET.previous is removed; a failure to remove it is ignored.
// Any failure is an Io error naming the call and the path; it leaves the target as it was and
// removes TARGET.tmp.
Status replace_file_keeping_previous(const std::filesystem::path& target, std::string_view content);
Status replace_file_keeping_previous_with(const std::filesystem::path& target,
                                          const platform::ContentWriter& write);

}  // namespace brivane
