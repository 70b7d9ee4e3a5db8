/*
 * Turns a version text into a SemVer in one pass from left to right and orders two such values.
 * Parser moves one position through the text, and the first rule broken sets the message that
 * parse_semver() returns. Both comparisons go from the numbers to the identifier lists and stop at
 * the first difference; compare_versions() adds build metadata as a last step. They assume lists
 * as the parser builds them, without empty identifiers.
 */
#include "updates/semver.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace brivane {

namespace {

// These texts end up in the messages. kPreRelease is also what identifiers() compares with to turn
// on its leading-zero rule, so it must differ from kBuild.
constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPreRelease = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The character starting at `at` in single quotes, control characters escaped.
std::string quoted_char(std::string_view text, std::size_t at) {
  // Unsigned, because a plain char may be negative from 0x80 up and would then count as a control
  // character below.
  const auto byte = static_cast<unsigned char>(text[at]);
  switch (byte) {
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (byte < 0x20 || byte == 0x7F) return fmt::format("'\\u{{{:x}}}'", byte);
  if (byte < 0x80) return fmt::format("'{}'", static_cast<char>(byte));
  // A multi-byte character shows whole; a broken sequence shows its first byte's code.
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  length = std::min(length, text.size() - at);
  const std::string_view piece = text.substr(at, length);
  if (length > 1 && is_valid_utf8(piece)) {
    // C1 control characters (U+0080 to U+009F) are escaped like the C0 ones.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0)
      return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned char>(piece[1]));
    return "'" + std::string(piece) + "'";
  }
  return fmt::format("'\\u{{{:x}}}'", byte);
}

// Good for one parse() call, since the position and the lists only grow. Each helper either moves
// at_ past what it accepted and returns true, or sets error_ and returns false.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<SemVer, std::string> parse() {
    if (text_.empty())
      return std::unexpected(std::string("empty string, expected a semver version"));
    SemVer v;
    // The chain stops at the first false, so error_ holds the leftmost problem. "1.2" passes dot()
    // at its end and fails in the patch number() with "unexpected end of input".
    if (!number(v.major, kMajor) || !dot(kMajor) || !number(v.minor, kMinor) || !dot(kMinor) ||
        !number(v.patch, kPatch))
      return std::unexpected(error_);
    // The part read last, named if text is left over: "1.2.3 " gives "unexpected character ' '
    // after patch version number".
    std::string_view last = kPatch;
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      if (!identifiers(v.pre_release, kPreRelease)) return std::unexpected(error_);
      last = kPreRelease;
    }
    if (at_ < text_.size() && text_[at_] == '+') {
      ++at_;
      if (!identifiers(v.build, kBuild)) return std::unexpected(error_);
      last = kBuild;
    }
    if (at_ < text_.size()) {
      error_ = fmt::format("unexpected character {} after {}", quoted_char(text_, at_), last);
      return std::unexpected(error_);
    }
    return v;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool number(std::uint64_t& out, std::string_view position) {
    if (at_ == text_.size())
      return fail(fmt::format("unexpected end of input while parsing {}", position));
    if (!is_digit(text_[at_]))
      return fail(fmt::format("unexpected character {} while parsing {}", quoted_char(text_, at_),
                              position));
    const std::size_t start = at_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (at_ < text_.size() && is_digit(text_[at_])) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // After an overflow the value is wrapped and useless, but the loop still runs over all
      // digits. That lets the leading-zero message below win over the overflow one for a long text
      // such as 0 followed by thirty nines.
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, digit, &value))
        overflow = true;
      ++at_;
    }
    // A single "0" is valid; "01" is not.
    if (text_[start] == '0' && at_ - start > 1)
      return fail(fmt::format("invalid leading zero in {}", position));
    if (overflow)
      return fail(fmt::format(
          "value of {} exceeds the largest unsigned 64-bit number (18446744073709551615)",
          position));
    out = value;
    return true;
  }

  bool dot(std::string_view after) {
    if (at_ == text_.size()) return true;  // the next number reports the end
    if (text_[at_] == '.') {
      ++at_;
      return true;
    }
    return fail(fmt::format("unexpected character {} after {}", quoted_char(text_, at_), after));
  }

  // Dot-separated identifiers up to '+' (for a pre-release) or the end.
  bool identifiers(std::vector<std::string>& out, std::string_view position) {
    // A dot leads into another round, so a trailing one, as in "1.0.0-a.", meets an empty piece
    // there and is refused.
    for (;;) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_identifier_char(text_[at_])) ++at_;
      const std::string_view piece = text_.substr(start, at_ - start);
      if (piece.empty()) {
        // An empty piece before a separator or the end is a missing identifier ("1.0.0-a..b");
        // before anything else, the character itself is at fault ("1.0.0-_").
        const bool separator = at_ == text_.size() || text_[at_] == '.' || text_[at_] == '+';
        if (separator) return fail(fmt::format("empty identifier segment in {}", position));
        return fail(fmt::format("unexpected character {} while parsing {}", quoted_char(text_, at_),
                                position));
      }
      // Build metadata may hold leading zeros; a numeric pre-release identifier may not.
      const bool numeric = std::all_of(piece.begin(), piece.end(), is_digit);
      if (position == kPreRelease && numeric && piece.size() > 1 && piece[0] == '0')
        return fail(fmt::format("invalid leading zero in {}", position));
      out.emplace_back(piece);
      if (at_ < text_.size() && text_[at_] == '.') {
        ++at_;
        continue;
      }
      return true;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

// The test for empty is needed because all_of() is true for an empty range.
bool numeric(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

// Numeric identifiers by value (leading zeros, only possible in build metadata, then by text),
// below alphanumeric ones; alphanumeric ones by their bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = numeric(a);
  const bool nb = numeric(b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  if (na) {
    // For "0" nothing is left after stripping: find_first_not_of() gives npos, which min() turns
    // into the size. The empty rest then ranks below each non-zero number.
    const auto ta = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto tb = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros, the longer digit string is the larger number, and equal lengths
    // compare digit by digit. So "10" ranks above "9", and no conversion can overflow on long
    // identifiers.
    if (auto c = ta.size() <=> tb.size(); c != 0) return c;
    if (auto c = ta <=> tb; c != 0) return c;
  }
  // Reached by alphanumeric identifiers and by numbers of equal value, where "01" ranks below "1".
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // All shared positions are equal here, so the longer list wins: "alpha" ranks below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  return Parser(text).parse();
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Both lists are empty or both are filled here. Without the test above, the size comparison
  // would rank a release, with its empty list, below its own pre-releases.
  return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace brivane
