/*
 * Reads JSON text from a byte buffer, with pos_ as the shared cursor, and either builds nlohmann
 * values, hands single values to a caller or passes over them. The reading methods return false
 * once an error is recorded, and the first one is kept, so callers just pass false upwards until
 * take_error collects it. A container is read by enter, then next_element or next_key until End,
 * then leave and the matching end method. Where the cursor stands at a failure decides the line
 * and column reported.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "base/utf8.h"
#include "json/messages.h"
#include "json/plain_run.h"

namespace brivane::json {
namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a byte that is not a hex digit; callers must test for it before shifting the value in.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Position Reader::position_of(std::size_t offset) const {
  offset = std::min(offset, size_);
  std::string_view before(data_, offset);
  std::size_t newline = before.rfind('\n');
  std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  auto lines = static_cast<std::size_t>(std::count(data_, data_ + line_start, '\n'));
  return {1 + lines, offset - line_start};
}

bool Reader::fail_at(std::string_view message, std::size_t offset) {
  // A later failure, met while callers are still returning, must not replace the one that stopped
  // the reading.
  if (!error_) {
    Position p = position_of(offset);
    error_ = AppError::json(fmt::format("{} at line {} column {}", message, p.line, p.column));
  }
  return false;
}

bool Reader::fail_here(std::string_view message) {
  return fail_at(message, pos_);
}

// A column equals the count of bytes before the offset on that line, so fail_here points at the
// byte just consumed and this method at the one still to be read. At the end of the text both give
// the same place.
bool Reader::fail_peek(std::string_view message) {
  return fail_at(message, std::min(pos_ + 1, size_));
}

bool Reader::fail_closing(std::string_view message, char close) {
  // Stepping over the closing bracket, when it is next, makes the message point at the bracket
  // itself.
  if (peek() == static_cast<unsigned char>(close)) ++pos_;
  return fail_here(message);
}

AppError Reader::take_error() {
  // A caller that asks when nothing was recorded still gets an error value rather than reading an
  // empty optional.
  if (!error_) return AppError::json("reader stopped without an error");
  AppError e = std::move(*error_);
  error_.reset();
  return e;
}

bool Reader::expect_end() {
  if (peek() >= 0) return fail_peek("trailing characters");
  return true;
}

// The caller has already matched the first letter, so comparison starts at the second. What
// follows the word is not looked at: in nullx the word is accepted and the x fails at the next
// step.
bool Reader::read_literal(std::string_view word) {
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= size_) return fail_here("EOF while parsing a value");
    if (data_[pos_++] != word[k]) return fail_here("expected ident");
  }
  return true;
}

bool Reader::read_number(Number& out) {
  return read_number_at(out, peek());
}

// The cursor must stand on first, the byte that peek returned. Plain integers are gathered in
// value during the scan; a number with a fraction, an exponent or too many digits is converted
// from its text at the end. With convert false the syntax and range are still checked, but a Float
// may come back as 0.0, so its value must not be used.
bool Reader::read_number_at(Number& out, int first, bool convert) {
  const std::size_t start = pos_;
  const bool negative = first == '-';
  if (negative) ++pos_;
  if (pos_ >= size_) return fail_here("EOF while parsing a value");
  const unsigned char lead = static_cast<unsigned char>(data_[pos_++]);
  std::uint64_t value = 0;
  bool overflow = false;
  bool nonzero = lead != '0';
  // Power of ten of the first significant digit, for telling overflow from underflow.
  std::int64_t magnitude = 0;
  // A leading zero must stand alone before the point or exponent: 01 is refused, while 0, 0.5 and
  // 0e1 go on.
  if (lead == '0') {
    if (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_])))
      return fail_peek("invalid number");
  } else if (is_digit(lead)) {
    value = lead - '0';
    magnitude = 1;
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      unsigned digit = static_cast<unsigned char>(data_[pos_]) - '0';
      // The test comes before the multiplication, which could wrap. For 18446744073709551615 the
      // value before the last digit equals the limit and passes; with a last digit of 6 the limit
      // is one lower, so the number is read as a double instead.
      if (!overflow && value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else if (!overflow) {
        value = value * 10 + digit;
      }
      ++magnitude;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size_) return fail_peek("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_peek("invalid number");
    bool leading = !nonzero;
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      // Zeros after the point lower the magnitude only until another digit appears: 0.001 ends at
      // -2, while 12.05 stays at 2.
      if (data_[pos_] != '0') {
        nonzero = true;
        leading = false;
      } else if (leading) {
        --magnitude;
      }
      ++pos_;
    }
    is_float = true;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    bool negative_exp = false;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-'))
      negative_exp = data_[pos_++] == '-';
    if (pos_ >= size_) return fail_here("EOF while parsing a value");
    // The byte is consumed before the verdict so that the error points at it.
    if (!is_digit(static_cast<unsigned char>(data_[pos_++]))) return fail_here("invalid number");
    std::int64_t exp = data_[pos_ - 1] - '0';
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      // exp is at most the 32-bit maximum before each step, so this cannot overflow 64 bits.
      exp = exp * 10 + (data_[pos_++] - '0');
      // An exponent past 32 bits: zero stays zero, tiny is zero, huge is out of range.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        if (nonzero && !negative_exp) return fail_here("number out of range");
        while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        out = {NumberKind::Float, 0, 0, negative ? -0.0 : 0.0};
        return true;
      }
    }
    // A nonzero value now lies below ten to the power of magnitude: 12.5e3 gives 2 + 3 = 5, and
    // 12500 is below 100000.
    magnitude += negative_exp ? -exp : exp;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out = {NumberKind::Unsigned, value, 0, 0.0};
    } else if (value == 0) {
      out = {NumberKind::Float, 0, 0, -0.0};  // "-0" has no integer form
    } else if (value <= std::uint64_t{1} << 63) {
      // Negating in unsigned arithmetic covers the lowest value too: 9223372036854775808 has no
      // positive int64_t form, yet 0 - value converts to the int64_t minimum.
      out = {NumberKind::Negative, 0, static_cast<std::int64_t>(0 - value), 0.0};
    } else {
      // Integers below the int64_t range become doubles, which may round them.
      out = {NumberKind::Float, 0, 0, -static_cast<double>(value)};
    }
    return true;
  }
  // Below 10^308 the conversion cannot fail: a number only checked need not pay for it.
  if (!convert && magnitude <= 308) {
    out = {NumberKind::Float, 0, 0, 0.0};
    return true;
  }
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(data_ + start, data_ + pos_, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives the same code for too large and too small, so the magnitude tells them
    // apart: 1e400 has 401 and is refused, 1e-400 has -399 and becomes zero.
    if (nonzero && magnitude > 0) return fail_here("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != data_ + pos_) {
    return fail_here("invalid number");
  }
  out = {NumberKind::Float, 0, 0, d};
  return true;
}

bool Reader::read_hex4(std::uint16_t& out) {
  // Checking the remaining length first lets the four reads below go without a bounds test. A text
  // that is too short moves the cursor to the end, where the error is then reported.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here("EOF while parsing a string");
  }
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(data_[pos_++]));
    if (h < 0) return fail_here("invalid escape");
    value = (value << 4) | static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Only looks ahead: the cursor stays and no error is recorded, because false is an ordinary answer
// that read_escape turns into a replacement character.
bool Reader::trailing_surrogate_follows() const {
  if (size_ - pos_ < 6 || data_[pos_] != '\\' || data_[pos_ + 1] != 'u') return false;
  unsigned value = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(static_cast<unsigned char>(data_[pos_ + k]));
    if (h < 0) return false;
    value = (value << 4) | static_cast<unsigned>(h);
  }
  return value >= 0xdc00 && value <= 0xdfff;
}

// Starts with the cursor just past the backslash. With a null out the escape is checked in full
// and nothing is stored.
bool Reader::read_escape(std::string* out) {
  if (pos_ >= size_) return fail_here("EOF while parsing a string");
  char c = data_[pos_++];
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint16_t unit;
      if (!read_hex4(unit)) return false;
      std::uint32_t cp = unit;
      // A trailing surrogate met here has no leading one before it, since a proper pair is
      // consumed whole further down. lone_surrogates_ decides between U+FFFD and an error.
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        if (!lone_surrogates_) return fail_here("lone leading surrogate in hex escape");
        cp = 0xfffd;
      } else if (unit >= 0xd800 && unit <= 0xdbff && lone_surrogates_ &&
                 !trailing_surrogate_follows()) {
        cp = 0xfffd;
      } else if (unit >= 0xd800 && unit <= 0xdbff) {
        // A leading surrogate must be followed at once by the escape of a trailing one.
        for (char want : {'\\', 'u'}) {
          if (pos_ >= size_) return fail_here("EOF while parsing a string");
          if (data_[pos_++] != want) return fail_here("unexpected end of hex escape");
        }
        std::uint16_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return fail_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((std::uint32_t{unit} - 0xd800) << 10) + (low - 0xdc00u);
      }
      if (out) append_utf8(*out, cp);
      return true;
    }
    default:
      return fail_here("invalid escape");
  }
  if (out) out->push_back(plain);
  return true;
}

// Starts just past the opening quotation mark and, on success, ends just past the closing one.
// Text between escapes is copied in whole chunks instead of byte by byte; with a null out the
// string is only checked.
bool Reader::read_string_body(std::string* out) {
  std::size_t chunk = pos_;
  bool bad_utf8 = false;
  for (;;) {
    pos_ = plain_run_end(data_, pos_, size_);
    if (pos_ >= size_) return fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      if (out) out->append(data_ + chunk, pos_ - chunk);
      ++pos_;
      // Like a decoder that checks the whole string once it is closed.
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (out) out->append(data_ + chunk, pos_ - chunk);
      ++pos_;
      if (!read_escape(out)) return false;
      // The escape has been stored in decoded form, so the next chunk begins after its source
      // text.
      chunk = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail_here(kControlInString);
    }
    const Utf8Sequence seq =
        utf8_sequence(reinterpret_cast<const unsigned char*>(data_ + pos_), size_ - pos_);
    if (!seq.valid) bad_utf8 = true;
    // A bad sequence is passed one byte at a time, so that a quotation mark directly after its
    // first byte is still found.
    pos_ += seq.valid ? seq.length : 1;
  }
}

// The cursor must stand on the opening quotation mark, which is stepped over without a check.
bool Reader::read_string(std::string& out) {
  out.clear();
  ++pos_;
  return read_string_body(&out);
}

// A key of plain ASCII without escapes comes back as a view into the source text, with no copy.
// Other keys are decoded into scratch_, and such a view holds only until the next key that needs
// scratch_, so a caller that keeps the key must copy it before reading on.
bool Reader::read_key(std::string_view& out) {
  const std::size_t start = ++pos_;
  std::size_t end = plain_run_end(data_, start, size_);
  if (end < size_ && data_[end] == '"') {
    out = std::string_view(data_ + start, end - start);
    pos_ = end + 1;
    return true;
  }
  scratch_.clear();
  if (!read_string_body(&scratch_)) return false;
  out = scratch_;
  return true;
}

bool Reader::enter() {
  // The limit is hit when the count reaches zero, so a remaining depth of 3 allows two more nested
  // containers and refuses the third.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  ++pos_;
  return true;
}

// The caller sets first to true before the first call and leaves it alone afterwards. End leaves
// the bracket unread for end_array. A comma straight after the opening bracket is returned as an
// Item, and the value reader then refuses it.
Reader::Step Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return Step::End;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) {
      fail_peek("expected `,` or `]`");
      return Step::Error;
    }
    first = false;
  } else {
    fail_peek("EOF while parsing a list");
    return Step::Error;
  }
  // The bracket can only be here after a comma, because the test at the top has taken the other
  // case.
  if (c == ']') {
    fail_peek("trailing comma");
    return Step::Error;
  }
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return Step::Error;
  }
  return Step::Item;
}

// Works like next_element, but on Item the key has been read as well, and colon must be called
// before the value is read. The key has the limited lifetime described at read_key.
Reader::Step Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return Step::End;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first) {
      fail_peek("expected `,` or `}`");
      return Step::Error;
    }
    first = false;
  } else {
    fail_peek("EOF while parsing an object");
    return Step::Error;
  }
  if (c == '"') return read_key(key) ? Step::Item : Step::Error;
  if (c == '}') {
    fail_peek("trailing comma");
  } else if (c < 0) {
    fail_peek("EOF while parsing a value");
  } else {
    fail_peek("key must be a string");
  }
  return Step::Error;
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// After End the bracket is next and is simply consumed. The other branches serve a caller that
// stops before End with elements still unread.
bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    // The comma is passed to see what comes after it: a bracket means a trailing comma, anything
    // else means further elements.
    ++pos_;
    return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

bool Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  return fail_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// Returns false on every path. The value is read so that the message can describe it, which means
// a malformed value reports its own syntax error instead. Lists and objects are named from the
// opening bracket alone and left unread.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (int c = peek()) {
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= 0 && is_digit(static_cast<unsigned char>(c)))) {
        Number n;
        if (!read_number_at(n, c)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(invalid_type_message(found, expected));
}

// No depth limit applies here, so an ignored value may be nested deeper than read_value would
// accept.
bool Reader::skip_value() {
  return skip_value_limited(false);
}

// Counts nesting against the same remaining depth as read_value, without building the value.
bool Reader::check_value() {
  if (peek() < 0) return fail_peek("EOF while parsing a value");
  return skip_value_limited(true);
}

// Checks the syntax in full but keeps nothing. The outer loop handles the start of a value; the
// inner loop runs when a value is complete and closes as many containers as end there. In [[1]]
// the 1 is followed by two closings before the inner loop finds the stack empty and returns.
bool Reader::skip_value_limited(bool limit_depth) {
  // As enter() counts a container that read_value opens.
  const auto too_deep = [&](const std::string& open) {
    // With a remaining depth of 3 and two containers open, 3 - 2 is 1, so a third is refused,
    // exactly where enter would refuse it.
    return limit_depth && remaining_depth_ - static_cast<int>(open.size()) <= 1;
  };
  // Open containers are kept on a small stack rather than the call stack, so an ignored member
  // of any depth is passed over safely.
  std::string open;
  int c = peek();
  for (;;) {
    switch (c) {
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"':
        ++pos_;
        if (!read_string_body(nullptr)) return false;
        break;
      case '[':
        if (too_deep(open)) return fail_peek("recursion limit exceeded");
        ++pos_;
        c = peek();
        // An empty container is complete at once, so it never goes on the stack.
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_peek("EOF while parsing a list");
        open.push_back('[');
        // Goes back to the outer switch with c already on the first element.
        continue;
      case '{': {
        if (too_deep(open)) return fail_peek("recursion limit exceeded");
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c < 0) return fail_peek("EOF while parsing an object");
        if (c != '"') return fail_peek("key must be a string");
        std::string_view key;
        // The key is checked and then dropped, so its short lifetime does not matter and repeated
        // names are accepted.
        if (!read_key(key) || !colon()) return false;
        open.push_back('{');
        c = peek();
        continue;
      }
      default:
        if (c < 0) return fail_peek("EOF while parsing a value");
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          Number n;
          // Passing false spares the conversion to double where the magnitude already shows that
          // the number is in range.
          if (!read_number_at(n, c, false)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // A value is complete: close finished containers, or move to the next member.
    for (;;) {
      if (open.empty()) return true;
      c = peek();
      if (open.back() == '[') {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return fail_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
        ++pos_;
        c = peek();
        if (c == ']') return fail_peek("trailing comma");
        // Leaves only the inner loop; c holds the start of the next element, and the outer switch
        // also reports an end of text here.
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
      ++pos_;
      c = peek();
      if (c == '}') return fail_peek("trailing comma");
      if (c < 0) return fail_peek("EOF while parsing a value");
      if (c != '"') return fail_peek("key must be a string");
      std::string_view key;
      if (!read_key(key) || !colon()) return false;
      c = peek();
      break;
    }
  }
}

bool Reader::read_value(nlohmann::json& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  return read_value_at(out, c);
}

// Calls itself once for each nested container, so the depth limit in enter also bounds the call
// stack. c must be what peek has just returned. After a failure out may hold a partly built value
// and should be discarded.
bool Reader::read_value_at(nlohmann::json& out, int c) {
  using Json = nlohmann::json;
  switch (c) {
    case 'n':
      out = nullptr;
      return read_literal("null");
    case 't':
      out = true;
      return read_literal("true");
    case 'f':
      out = false;
      return read_literal("false");
    case '"':
      // Assigning the type creates an empty string inside out, which is then filled in place
      // without a temporary.
      out = Json::value_t::string;
      return read_string(out.get_ref<std::string&>());
    case '[': {
      if (!enter()) return false;
      out = Json::value_t::array;
      auto& items = out.get_ref<Json::array_t&>();
      bool first = true;
      for (;;) {
        Step step = next_element(first);
        if (step == Step::Error) return false;
        if (step == Step::End) break;
        // The reference to the new element is used only during this call, before the list grows
        // again and may move its elements.
        if (!read_value_at(items.emplace_back(), peek())) return false;
      }
      leave();
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      out = Json::value_t::object;
      auto& members = out.get_ref<Json::object_t&>();
      bool first = true;
      for (;;) {
        std::string_view key;
        Step step = next_key(first, key);
        if (step == Step::Error) return false;
        if (step == Step::End) break;
        // The key is copied into the map before the value is read, because its view may point into
        // scratch_, which a nested key can overwrite.
        auto [slot, added] = members.try_emplace(std::string(key));
        if (!added) slot->second = nullptr;  // a repeated key keeps its last value
        if (!colon() || !read_value(slot->second)) return false;
      }
      leave();
      return end_object();
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number n;
        if (!read_number_at(n, c)) return false;
        switch (n.kind) {
          case NumberKind::Unsigned:
            out = n.u;
            break;
          case NumberKind::Negative:
            out = n.i;
            break;
          case NumberKind::Float:
            out = n.f;
            break;
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Text left over after a complete value is refused as well, so 1 2 fails although the 1 was read.
Result<nlohmann::json> parse(std::string_view text) {
  Reader reader(text);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.expect_end()) return fail(reader.take_error());
  return value;
}

}  // namespace brivane::json
