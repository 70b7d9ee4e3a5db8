/*
 * Holds the rules around a model download that need no network: the catalog entry, redirects, the
 * Content-Range of a resumed transfer, the partial file's name and the disk space. The functions
 * share no state and touch no files; they answer from their arguments alone.
 */
#include "downloads/download_rules.h"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"
#include "platform/http_client.h"

namespace brivane {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  // Clamps to the largest value, since a wrapped product could come out small and let the space
  // check pass.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits only, one leading "+" allowed, not empty, no overflow.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The highest value accepted is 18446744073709551615; with a last digit of 6 the
    // multiplication still fits and the addition overflows. The output is left untouched on
    // failure.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return false;
  }
  out = value;
  return true;
}

}  // namespace

Status validate_download_url(const std::string& link, std::uint64_t size, std::string_view digest) {
  auto parts = platform::parse_absolute_url(link);
  if (!parts) return fail(validation_error("model catalog contains an invalid URL"));
  if (parts->scheme != "https" || parts->host.empty())
    return fail(validation_error("model downloads require HTTPS"));
  if (!parts->user.empty() || !parts->password.empty())
    return fail(validation_error("model download URLs must not contain credentials"));
  // SHA-256 is 32 bytes, hence 64 hex digits, accepted in either case.
  bool digest_ok = digest.size() == 64;
  for (char c : digest) digest_ok = digest_ok && is_hex_digit(c);
  if (size == 0 || !digest_ok)
    return fail(validation_error("model catalog is missing a valid size or SHA-256 digest"));
  return {};
}

bool content_range_matches(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  if (value.size() < 6 || !value.starts_with("bytes ")) return false;
  const std::string_view rest = value.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = rest.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  std::uint64_t start, end, total;
  if (!parse_u64(range.substr(0, dash), start) || !parse_u64(range.substr(dash + 1), end) ||
      !parse_u64(rest.substr(slash + 1), total))
    return false;
  // The end is inclusive, so it must stay below size. For offset 100 and size 1000, "bytes
  // 100-999/1000" matches and so does the shorter "bytes 100-499/1000"; a total of "*" has already
  // failed to parse.
  return start == offset && end < size && end >= start && total == size;
}

// "model.bin" becomes "model.bin.part" and "model" becomes "model.download.part". Keeping the
// extension gives "model.bin" and "model.txt" different partial files in the same folder.
std::filesystem::path partial_file_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension; ".." has none either.
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  std::string partial;
  if (!has_extension) {
    partial = name + ".download.part";
  } else {
    const std::string extension = name.substr(dot + 1);
    partial = name.substr(0, dot + 1) +
              (is_valid_utf8(extension) ? extension : std::string("download")) + ".part";
  }
  return destination.parent_path() / partial;
}

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += std::string(suffix);
  return result;
}

bool https_redirect_policy(std::span<const std::string> visited, std::string_view target) {
  // With nine addresses visited another hop may still pass; with ten it is refused.
  if (visited.size() >= 10) return false;
  return platform::is_https_without_credentials(target);
}

Status ensure_free_space(std::uint64_t present, std::uint64_t size, std::uint64_t free) {
  // The min keeps the subtraction from wrapping when more is present than size. With 400 MB of
  // 1000 MB present, 600 MB are missing and 690 MB are required, a margin of 15%; a complete file
  // requires 0.
  const std::uint64_t missing = size - std::min(present, size);
  const std::uint64_t required = saturating_mul(missing, 115) / 100;
  if (required > free)
    return fail(AppError::download(
        fmt::format("not enough disk space: need about {} MB more, but only {} MB is free",
                    required / 1'000'000, free / 1'000'000)));
  return {};
}

bool is_download_cancelled(const AppError& error) {
  // Kind and text must both match, so a cancel error whose text is reworded or wrapped on the way
  // counts as an ordinary failure.
  return error.kind() == ErrorKind::Download && error.text() == kDownloadCancelled;
}

}  // namespace brivane
