#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brivane {

// The variants, in this order, are part of how errors are shown and logged.
enum class ErrorKind { Config, Validation, Worker, Download, Io, Database, Json, Network };

// The program's one error type. The four message variants carry text meant for the user;
// the four wrapping variants carry the underlying facility's own text, shown after a prefix.
class AppError {
 public:
  static AppError config(std::string message) { return {ErrorKind::Config, std::move(message)}; }
  static AppError validation(std::string message) {
    return {ErrorKind::Validation, std::move(message)};
  }
  static AppError worker(std::string message) { return {ErrorKind::Worker, std::move(message)}; }
  static AppError download(std::string message) {
    return {ErrorKind::Download, std::move(message)};
  }
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  // An I/O error from an errno value, worded as the system words it.
  static AppError io_errno(int err);
  static AppError database(std::string text) { return {ErrorKind::Database, std::move(text)}; }
  static AppError json(std::string text) { return {ErrorKind::Json, std::move(text)}; }
  static AppError network(std::string text) { return {ErrorKind::Network, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // The message of a message variant, or the underlying error's own text.
  const std::string& text() const { return text_; }
  bool is_wrapped() const { return kind_ >= ErrorKind::Io; }

  bool operator==(const AppError&) const = default;

 private:
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The text the user sees: the message alone, or a prefix and the wrapped error's text.
std::string format_app_error(const AppError& error);
// The underlying error's text for the wrapping variants; empty for the message variants.
std::optional<std::string> app_error_source(const AppError& error);
// The form for logs: the variant's name and its payload in parentheses.
std::string app_error_debug(const AppError& error);
std::string_view error_kind_name(ErrorKind kind);

// A refusal meant for the user.
inline AppError validation_error(std::string_view text) {
  return AppError::validation(std::string(text));
}

}  // namespace brivane

// Propagates an error: TRY_ASSIGN(value, expression) declares `value` from a Result or returns
// its error; TRY(expression) does the same for a Result whose value is not needed.
#define BRIVANE_CONCAT_INNER(a, b) a##b
#define BRIVANE_CONCAT(a, b) BRIVANE_CONCAT_INNER(a, b)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(BRIVANE_CONCAT(try_result_, __LINE__), var, expr)
#define TRY_ASSIGN_IMPL(tmp, var, expr)                     \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  var = std::move(*tmp)
#define TRY(expr) TRY_IMPL(BRIVANE_CONCAT(try_status_, __LINE__), expr)
#define TRY_IMPL(tmp, expr) \
  if (auto tmp = (expr); !tmp) return std::unexpected(std::move(tmp.error()))
