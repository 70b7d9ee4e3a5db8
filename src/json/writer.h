#pragma once

// The JSON writer: one output type, compact or indented, producing the exact text the program
// sends, stores and shows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// A shared text to be spliced in at byte `at` of a text that leaves it out.
struct Splice {
  std::size_t at;
  SharedString text;
};

// A compact value's JSON text, written once and then written again as it stands by every writer
// that takes it, with the shared strings in it still shared: a list that is sent far more often
// than it changes. Copies share the text. An empty one is written as null.
class SharedFragment {
 public:
  SharedFragment() = default;

  bool empty() const { return !text_; }

 private:
  friend class Writer;
  struct Text {
    std::string text;
    std::vector<Splice> splices;
    std::size_t spliced_bytes = 0;
  };
  explicit SharedFragment(std::shared_ptr<const Text> text) : text_(std::move(text)) {}

  std::shared_ptr<const Text> text_;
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
  // A value written earlier by a compact writer, as it stands.
  void fragment(const SharedFragment& fragment);

  std::string take();
  // What was written, kept to be written again; the writer is empty afterwards.
  SharedFragment take_fragment();
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);
  void newline();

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
