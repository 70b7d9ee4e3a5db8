#pragma once

// The JSON writer: one output type, compact or indented, producing the exact text the program
// sends, stores and shows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane::json {

// Compact: no white space at all. Indented: two spaces a level, ": " after a key, one member or
// element a line, "{}" and "[]" when empty, no line break after the last bracket.
enum class Style : std::uint8_t { Compact, Indented };

// A string value kept as its quoted, escaped JSON text, made once and shared: copies of a record
// that holds one share that text, and the writer splices it into its output as it is. For large
// texts that are written many times over (media previews in every snapshot).
class SharedString {
 public:
  SharedString() = default;
  // Implicit, as for a std::string member it stands in for.
  SharedString(std::string_view text);
  SharedString(const std::string& text) : SharedString(std::string_view(text)) {}
  SharedString(const char* text) : SharedString(std::string_view(text)) {}

  // The quoted JSON text; two quotation marks for the empty string.
  std::string_view json() const { return text_ ? std::string_view(*text_) : kEmpty; }
  bool empty() const { return !text_; }

  bool operator==(const SharedString& other) const { return json() == other.json(); }

 private:
  static constexpr std::string_view kEmpty = "\"\"";
  std::shared_ptr<const std::string> text_;
};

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
  // A large text is not copied here: take() copies it once, into an output of its final size.
  void shared_string(const SharedString& text);

  std::string take();
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);
  void newline();

  // A shared text to be spliced in at `at` in out_.
  struct Splice {
    std::size_t at;
    SharedString text;
  };

  std::string out_;
  std::vector<Splice> splices_;
  std::size_t spliced_bytes_ = 0;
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
