#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane {

// One file of the built page, stored brotli-compressed in the executable. The key is the URL
// path under which the page asks for it ("/index.html", "/assets/index-….js").
struct WebAsset {
  std::string_view path;
  std::string_view content_type;
  std::span<const unsigned char> compressed;
  size_t decoded_size;
};

// The table generated at build time from the page's build output.
std::span<const WebAsset> web_assets();
const WebAsset* find_web_asset(std::string_view path);
// Decodes one asset in memory; nothing is written to disk.
Result<std::string> decode_web_asset(const WebAsset& asset);

}  // namespace brivane
