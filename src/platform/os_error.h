#pragma once

// Private to src/platform: the one way an OS call's failure becomes an error.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane::platform::detail {

// The failure of the call that just set errno, worded as the system words it.
inline std::unexpected<AppError> errno_failure() {
  return fail(AppError::io_errno(errno));
}

// The same, naming the call and the path it was given: "open /some/file: No such file...".
inline std::unexpected<AppError> path_call_failure(std::string_view call,
                                                   const std::filesystem::path& path) {
  const int err = errno;
  return fail(AppError::io(std::string(call) + " " + path.string() + ": " +
                           AppError::io_errno(err).text()));
}

// A C call reads a path only up to its first NUL, so a path holding one would name another file
// (a shorter name in the same folder): no such path reaches the system.
inline bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}
inline Status check_path_bytes(const std::filesystem::path& path) {
  if (!holds_nul(path.native())) return {};
  std::string shown;
  for (char c : path.native()) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fail(AppError::io("the path contains a NUL character: " + shown));
}

// For the calls (posix_spawn and friends) that return the error number instead of setting errno.
inline Status check_rc(int rc) {
  if (rc != 0) return fail(AppError::io_errno(rc));
  return {};
}

// Repeats a call that a signal interrupted.
template <class F>
auto retry_on_eintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace brivane::platform::detail
