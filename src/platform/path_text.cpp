/*
 * Turns a path's native bytes into text by way of utf8_lossy.
 */
#include "platform/path_text.h"

#include "base/utf8.h"

namespace brivane::platform {

std::string path_to_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace brivane::platform
