#pragma once

// The strict JSON reader. Its error texts and positions are part of what the program shows and
// stores, so they are produced here rather than by a library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"

namespace brivane::json {

// Line and column of a byte offset: both count from 1 once the text has a byte before the
// offset on its line; column 0 names the start of a line (an empty text fails at line 1 column 0).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// How a number was written: digits only, a minus sign and digits, or with a fraction or an
// exponent (an integer too large for 64 bits also reads as a float).
enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

struct Number {
  NumberKind kind = NumberKind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0.0;       // Float
};

// A pull reader over UTF-8 bytes. Its operations return false on failure and keep the first
// error, already worded with " at line L column C"; the caller stops and hands `take_error()` up.
// The protocol mirrors how values are consumed: peek at the next byte, read a scalar, or walk a
// container with `enter`, `next_element`/`next_key`, `colon` and `end_array`/`end_object`.
class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // Skips white space (space, tab, CR, LF only) and returns the next byte, or -1 at the end.
  int peek() {
    while (pos_ < size_) {
      unsigned char c = static_cast<unsigned char>(data_[pos_]);
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++pos_;
    }
    return -1;
  }
  std::size_t offset() const { return pos_; }
  // From now on an escape of half a surrogate pair reads as U+FFFD instead of failing: for
  // reading what can be read of a text that the strict reading refused.
  void replace_lone_surrogates() { lone_surrogates_ = true; }
  Position position_of(std::size_t offset) const;

  // After the value: only white space may follow.
  bool expect_end();

  // Scalars. `read_literal` expects "null", "true" or "false" at the current byte.
  bool read_literal(std::string_view word);
  bool read_number(Number& out);       // at '-' or a digit
  bool read_string(std::string& out);  // at '"'
  // A key at '"': a view into the text when it holds no escape, else into a scratch buffer
  // valid until the next key.
  bool read_key(std::string_view& out);
  bool skip_value();  // any value, checked as strictly as when it is read
  // Any value, accepted exactly when read_value would accept it (its depth limit included),
  // without building it.
  bool check_value();
  bool read_value(nlohmann::json& out);

  // Containers. `enter` consumes the '[' or '{' at the current byte and counts the depth;
  // `leave` undoes the count once the container's contents have been read.
  enum class Step : std::uint8_t { Item, End, Error };
  bool enter();
  void leave() { ++remaining_depth_; }
  // Positions at the next element (Item), or at the ']' (End, not consumed).
  Step next_element(bool& first);
  // Reads the next key (Item), or stops at the '}' (End, not consumed).
  Step next_key(bool& first, std::string_view& key);
  bool colon();
  // Consume the closing bracket once the contents have been read; an array whose reader
  // stopped early fails here with "trailing characters".
  bool end_array();
  bool end_object();

  // Failures. `fail_here` places the error at the current offset, `fail_peek` at the byte about
  // to be read, `fail_closing` after the closing bracket of the container being read (where a
  // record's own failures point), `invalid_type` after the value it describes.
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail_closing(std::string_view message, char close);
  bool invalid_type(std::string_view expected);

  bool failed() const { return error_.has_value(); }
  AppError take_error();

 private:
  bool fail_at(std::string_view message, std::size_t offset);
  bool read_string_body(std::string* out);
  bool read_escape(std::string* out);
  bool read_hex4(std::uint16_t& out);
  // At the byte after a leading surrogate's escape: the escape of a trailing one is next.
  bool trailing_surrogate_follows() const;
  bool read_value_at(nlohmann::json& out, int c);
  // `convert` false: only checked, and a float's value is left 0 unless it may be out of range.
  bool read_number_at(Number& out, int c, bool convert = true);
  bool skip_value_limited(bool limit_depth);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool lone_surrogates_ = false;
  std::string scratch_;
  std::optional<AppError> error_;
};

// Reads a whole text as one generic value: white space around it, nothing else after it. An
// object that repeats a key keeps the last value.
Result<nlohmann::json> parse(std::string_view text);

}  // namespace brivane::json
