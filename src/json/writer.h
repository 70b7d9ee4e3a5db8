#pragma once

// The JSON writer: one output type, compact or indented, producing the exact text the program
// sends, stores and shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane::json {

// Compact: no white space at all. Indented: two spaces a level, ": " after a key, one member or
// element a line, "{}" and "[]" when empty, no line break after the last bracket.
enum class Style : std::uint8_t { Compact, Indented };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Style style() const { return style_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name);
  // A key that needs no escaping, such as a record's field name.
  void plain_key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest round-trip form; a value that is not finite is written as null.
  void f64(double value);
  // A generic value: every object's members in ascending byte order of their keys.
  void value(const nlohmann::json& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string out_;
  Style style_;
  // One entry per open container: whether it has a member yet.
  std::vector<char> has_members_;
  bool after_key_ = false;
};

// Appends the JSON form of a double (as Writer::f64 writes it).
void append_f64(std::string& out, double value);
// Appends a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);

// A generic value as text.
std::string dump(const nlohmann::json& value, Style style = Style::Compact);

}  // namespace brivane::json
