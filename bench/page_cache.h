#pragma once

// Cold figures: a file's pages dropped from the page cache before a pass, so that the pass reads
// it from the disk.

#include <filesystem>

namespace bench {

// Flushes the file (or every regular file under the folder) and drops its pages from the page
// cache; a file that cannot be opened or advised ends the program.
void drop_from_page_cache(const std::filesystem::path& path);

}  // namespace bench
