#pragma once

#include <string>
#include <string_view>

#include "base/app_error.h"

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

// Whether a path is absolute: on Windows a drive letter followed by a separator, or a network
// share or device path (two leading separators); on POSIX systems a leading "/".
bool is_absolute_windows_path(std::string_view path);
bool is_absolute_posix_path(std::string_view path);
inline bool is_absolute_native_path(std::string_view path) {
#ifdef _WIN32
  return is_absolute_windows_path(path);
#else
  return is_absolute_posix_path(path);
#endif
}

// The rule for every path that reaches the program from outside (a command's argument, a stored
// setting) before it is used: not empty, no U+0000 (the system would cut the path there and act
// on another file) and absolute (a relative path would be resolved against wherever the program
// happened to be started). Nothing, or a Validation error that names `argument` and, when it is
// relative, the path.
Status check_path_argument(std::string_view argument, std::string_view path);

}  // namespace brivane
