#pragma once

#include <filesystem>
#include <string>

namespace brivane::platform {

// A path as UTF-8 text, with U+FFFD where its bytes are not UTF-8.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace brivane::platform
