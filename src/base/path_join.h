#pragma once

#include <string>
#include <string_view>

namespace brivane {

// Joins a path given on a command line to a working directory the way Windows does:
// an absolute path (drive and root, or a network share) stays; a path with a drive but no
// root replaces the base; a path that starts with a separator keeps only the base's drive or
// share; anything else is appended after a separator. No other normalisation.
std::string join_windows_path(std::string_view base, std::string_view path);

// The same rule on POSIX systems: an absolute path stays, anything else is appended.
std::string join_posix_path(std::string_view base, std::string_view path);

// The rule of the platform the program runs on.
inline std::string join_native_path(std::string_view base, std::string_view path) {
#ifdef _WIN32
  return join_windows_path(base, path);
#else
  return join_posix_path(base, path);
#endif
}

}  // namespace brivane
