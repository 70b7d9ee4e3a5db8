/*
 * Words an AppError for its different readers: the user, a caller asking for the underlying cause,
 * and the log.
 */
#include "base/app_error.h"

#include <cstring>
#include <optional>

#include <fmt/core.h>

namespace brivane {

AppError AppError::io_errno(int err) {
  // On Linux, ENOENT reads "No such file or directory (os error 2)".
  return io(fmt::format("{} (os error {})", std::strerror(err), err));
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Config:
      return "Config";
    case ErrorKind::Validation:
      return "Validation";
    case ErrorKind::Worker:
      return "Worker";
    case ErrorKind::Download:
      return "Download";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Database:
      return "Database";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Network:
      return "Network";
  }
  // Reached only by a value outside the enumerators; having no default above lets compilers warn
  // about a kind without a case.
  return "Config";
}

std::string format_app_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::Io:
      return "I/O error: " + error.text();
    case ErrorKind::Database:
      return "database error: " + error.text();
    case ErrorKind::Json:
      return "invalid JSON: " + error.text();
    case ErrorKind::Network:
      return "network error: " + error.text();
    default:
      return error.text();
  }
}

std::optional<std::string> app_error_source(const AppError& error) {
  // Rests on the enumerators' order: kinds from Io onwards count as wrapped.
  if (!error.is_wrapped()) return std::nullopt;
  return error.text();
}

std::string app_error_debug(const AppError& error) {
  return fmt::format("{}({})", error_kind_name(error.kind()), error.text());
}

}  // namespace brivane
