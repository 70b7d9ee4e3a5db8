#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brivane::platform {

// The bytes as UTF-8 text; each maximal ill-formed subpart becomes one U+FFFD, the way
// browsers and the Unicode standard's recommended practice decode.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A path as UTF-8 text, with U+FFFD where its bytes are not UTF-8.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace brivane::platform
