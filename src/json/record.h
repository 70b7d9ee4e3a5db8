#pragma once

// Records described once, read and written from that one description.
//
// A record type R is described by a constexpr function `json_record(json::Tag<R>)`, found by
// argument-dependent lookup in R's namespace, that lists its fields in declaration order:
//
//   constexpr auto json_record(json::Tag<ModelFile>) {
//     return json::record<ModelFile>("ModelFile",
//                                    json::field("role", &ModelFile::role),
//                                    json::field("size_bytes", &ModelFile::size_bytes))
//         .with_array_form();
//   }
//
// The same list drives the reader from text, the reader from a parsed value, the writer and the
// field matcher, so they cannot disagree about names, order or presence.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brivane::json {

template <class T>
struct Tag {};

// Required: absent from an object fails with "missing field"; a short array fails.
// Optional: absent from an object keeps the starting value; the array form must still give it.
// Defaulted: absent from an object or past the end of an array keeps the starting value.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T>
inline constexpr bool is_optional_v = false;
template <class U>
inline constexpr bool is_optional_v<std::optional<U>> = true;

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view name;
  M R::*member;
  Presence presence;
  bool omit_absent = false;

  constexpr Field required() const { return with(Presence::Required); }
  constexpr Field optional() const { return with(Presence::Optional); }
  constexpr Field defaulted() const { return with(Presence::Defaulted); }
  // The writer leaves an empty optional out instead of writing null.
  constexpr Field omit_when_absent() const {
    static_assert(is_optional_v<M>, "only an optional member can be left out");
    Field f = *this;
    f.omit_absent = true;
    return f;
  }

 private:
  constexpr Field with(Presence p) const {
    Field f = *this;
    f.presence = p;
    return f;
  }
};

// A field named by its JSON key. An std::optional member is Optional unless said otherwise,
// every other member Required.
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}

namespace detail {
// Reached only while checking a description at compile time: a call to a function that is
// not constexpr makes the description fail to compile.
inline void field_names_must_be_distinct_and_need_no_escaping() {}

constexpr bool plain_name(std::string_view name) {
  for (char c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}
}  // namespace detail

template <class R, class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool array_form = false;
  bool deny_unknown = false;
  bool has_blank = false;
  R (*blank)() = nullptr;

  // The record may also be given as an array of its fields' values in declaration order.
  constexpr RecordSpec with_array_form() const {
    RecordSpec s = *this;
    s.array_form = true;
    return s;
  }
  // A key that names no field fails instead of being skipped.
  constexpr RecordSpec deny_unknown_fields() const {
    RecordSpec s = *this;
    s.deny_unknown = true;
    return s;
  }
  // Reading starts from this record instead of a value-initialised one: the values that
  // absent Optional and Defaulted fields keep.
  constexpr RecordSpec starting_from(R (*make)()) const {
    RecordSpec s = *this;
    s.has_blank = true;
    s.blank = make;
    return s;
  }
};

template <class R, class... Fs>
constexpr RecordSpec<R, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...),
                "every field must be a member of the record");
  std::array<std::string_view, sizeof...(Fs)> names{fields.name...};
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool ok = detail::plain_name(names[i]);
    for (std::size_t j = 0; j < i; ++j) ok = ok && names[i] != names[j];
    if (!ok) detail::field_names_must_be_distinct_and_need_no_escaping();
  }
  return {name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept Described = requires {
  json_record(Tag<T>{});
};

template <class R>
inline constexpr auto spec_of = json_record(Tag<R>{});

// How one C++ type is read from text, read from a parsed value and written. Reading from a
// value reports its failure in `error` (no position); reading from text leaves it in the reader.
template <class T>
struct Codec;

namespace detail {

inline bool mismatch(Reader& r, int next, std::string_view expected) {
  if (next < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type(expected);
}

inline bool value_mismatch(const nlohmann::json& v, std::string_view expected, std::string& error) {
  error = invalid_type_message(describe_value(v), expected);
  return false;
}

inline bool starts_number(int c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// A parsed value's number as the text reader would have classified it.
inline bool number_of(const nlohmann::json& v, Number& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      out = {NumberKind::Unsigned, v.get<std::uint64_t>(), 0, 0.0};
      return true;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      out = i >= 0 ? Number{NumberKind::Unsigned, static_cast<std::uint64_t>(i), 0, 0.0}
                   : Number{NumberKind::Negative, 0, i, 0.0};
      return true;
    }
    case nlohmann::json::value_t::number_float:
      out = {NumberKind::Float, 0, 0, v.get<double>()};
      return true;
    default:
      return false;
  }
}

// Reads a number of type T from the text; `convert` turns it into T or a message.
template <class T, class Convert>
bool read_number_as(Reader& r, T& out, std::string_view expected, Convert convert) {
  int c = r.peek();
  if (!starts_number(c)) return mismatch(r, c, expected);
  Number n;
  if (!r.read_number(n)) return false;
  std::string error;
  if (!convert(n, out, error)) return r.fail_here(error);
  return true;
}

template <class T, class Convert>
bool number_from_value(const nlohmann::json& v, T& out, std::string& error,
                       std::string_view expected, Convert convert) {
  Number n;
  if (!number_of(v, n)) return value_mismatch(v, expected, error);
  return convert(n, out, error);
}

template <class T>
constexpr std::string_view unsigned_name() {
  return sizeof(T) == 4 ? "u32" : "u64";
}

template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  std::size_t size = 0;
  constexpr void add(std::string_view s) {
    for (char c : s) chars[size++] = c;
  }
  constexpr void add(std::size_t n) {
    char digits[20];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    while (k) chars[size++] = digits[--k];
  }
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool read(Reader& r, std::string& out) {
    int c = r.peek();
    if (c == '"') return r.read_string(out);
    return detail::mismatch(r, c, expected);
  }
  static bool from_value(const nlohmann::json& v, std::string& out, std::string& error) {
    if (!v.is_string()) return detail::value_mismatch(v, expected, error);
    out = v.get_ref<const std::string&>();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<SharedString> {
  static constexpr std::string_view expected = "a string";
  static bool read(Reader& r, SharedString& out) {
    std::string text;
    if (!Codec<std::string>::read(r, text)) return false;
    out = SharedString(text);
    return true;
  }
  static bool from_value(const nlohmann::json& v, SharedString& out, std::string& error) {
    if (!v.is_string()) return detail::value_mismatch(v, expected, error);
    out = SharedString(v.get_ref<const std::string&>());
    return true;
  }
  static void write(Writer& w, const SharedString& v) { w.shared_string(v); }
};

// Any JSON value, kept as compact text. Read as a generic value, so an object's members come
// back in ascending byte order of their keys.
template <>
struct Codec<SharedFragment> {
  static constexpr std::string_view expected = "any valid JSON value";
  static bool read(Reader& r, SharedFragment& out) {
    nlohmann::json v;
    if (!r.read_value(v)) return false;
    std::string unused;
    return from_value(v, out, unused);
  }
  static bool from_value(const nlohmann::json& v, SharedFragment& out, std::string&) {
    Writer w;
    w.value(v);
    out = w.take_fragment();
    return true;
  }
  static void write(Writer& w, const SharedFragment& v) { w.fragment(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read(Reader& r, bool& out) {
    int c = r.peek();
    if (c == 't' || c == 'f') {
      out = c == 't';
      return r.read_literal(out ? "true" : "false");
    }
    return detail::mismatch(r, c, expected);
  }
  static bool from_value(const nlohmann::json& v, bool& out, std::string& error) {
    if (!v.is_boolean()) return detail::value_mismatch(v, expected, error);
    out = v.get<bool>();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// u32 and u64: an integer written without fraction or exponent, within range.
template <class T>
requires std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>
struct Codec<T> {
  static constexpr std::string_view expected = detail::unsigned_name<T>();
  static bool convert(const Number& n, T& out, std::string& error) {
    if (n.kind == NumberKind::Float) {
      error = invalid_type_message(describe_number(n), expected);
      return false;
    }
    if (n.kind == NumberKind::Negative || n.u > std::numeric_limits<T>::max()) {
      error = invalid_value_message(describe_number(n), expected);
      return false;
    }
    out = static_cast<T>(n.u);
    return true;
  }
  static bool read(Reader& r, T& out) { return detail::read_number_as(r, out, expected, convert); }
  static bool from_value(const nlohmann::json& v, T& out, std::string& error) {
    return detail::number_from_value(v, out, error, expected, convert);
  }
  static void write(Writer& w, T v) { w.u64(v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  static bool convert(const Number& n, std::int64_t& out, std::string& error) {
    if (n.kind == NumberKind::Float) {
      error = invalid_type_message(describe_number(n), expected);
      return false;
    }
    if (n.kind == NumberKind::Unsigned) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        error = invalid_value_message(describe_number(n), expected);
        return false;
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    }
    out = n.i;
    return true;
  }
  static bool read(Reader& r, std::int64_t& out) {
    return detail::read_number_as(r, out, expected, convert);
  }
  static bool from_value(const nlohmann::json& v, std::int64_t& out, std::string& error) {
    return detail::number_from_value(v, out, error, expected, convert);
  }
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
};

// f64 takes any number; an integer becomes the nearest double.
template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static bool convert(const Number& n, double& out, std::string&) {
    switch (n.kind) {
      case NumberKind::Unsigned:
        out = static_cast<double>(n.u);
        break;
      case NumberKind::Negative:
        out = static_cast<double>(n.i);
        break;
      case NumberKind::Float:
        out = n.f;
        break;
    }
    return true;
  }
  static bool read(Reader& r, double& out) {
    return detail::read_number_as(r, out, expected, convert);
  }
  static bool from_value(const nlohmann::json& v, double& out, std::string& error) {
    return detail::number_from_value(v, out, error, expected, convert);
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

// Any JSON value, null included, kept whole.
template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static bool read(Reader& r, nlohmann::json& out) { return r.read_value(out); }
  static bool from_value(const nlohmann::json& v, nlohmann::json& out, std::string&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// Null means absent; anything else is read as U.
template <class U>
struct Codec<std::optional<U>> {
  static constexpr std::string_view expected = Codec<U>::expected;
  static bool read(Reader& r, std::optional<U>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    if (!out) out.emplace();
    return Codec<U>::read(r, *out);
  }
  static bool from_value(const nlohmann::json& v, std::optional<U>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<U>::from_value(v, *out, error);
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) {
      Codec<U>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static constexpr std::string_view expected = "a sequence";
  static bool read(Reader& r, std::vector<U>& out) {
    int c = r.peek();
    if (c != '[') return detail::mismatch(r, c, expected);
    if (!r.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      Reader::Step step = r.next_element(first);
      if (step == Reader::Step::Error) return false;
      if (step == Reader::Step::End) break;
      if (!Codec<U>::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return r.end_array();
  }
  static bool from_value(const nlohmann::json& v, std::vector<U>& out, std::string& error) {
    if (!v.is_array()) return detail::value_mismatch(v, expected, error);
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v)
      if (!Codec<U>::from_value(item, out.emplace_back(), error)) return false;
    return true;
  }
  static void write(Writer& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<U>::write(w, item);
    w.end_array();
  }
};

// A map from text: a repeated key keeps its last value; written in ascending byte order.
template <class U>
struct Codec<std::map<std::string, U>> {
  static constexpr std::string_view expected = "a map";
  static bool read(Reader& r, std::map<std::string, U>& out) {
    int c = r.peek();
    if (c != '{') return detail::mismatch(r, c, expected);
    if (!r.enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      std::string_view key;
      Reader::Step step = r.next_key(first, key);
      if (step == Reader::Step::Error) return false;
      if (step == Reader::Step::End) break;
      U& slot = out[std::string(key)];
      slot = U{};
      if (!r.colon() || !Codec<U>::read(r, slot)) return false;
    }
    r.leave();
    return r.end_object();
  }
  static bool from_value(const nlohmann::json& v, std::map<std::string, U>& out,
                         std::string& error) {
    if (!v.is_object()) return detail::value_mismatch(v, expected, error);
    out.clear();
    for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>())
      if (!Codec<U>::from_value(item, out[key], error)) return false;
    return true;
  }
  static void write(Writer& w, const std::map<std::string, U>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<U>::write(w, item);
    }
    w.end_object();
  }
};

template <Described R>
struct Codec<R> {
  static constexpr auto& spec = spec_of<R>;
  using Fields = decltype(std::remove_cvref_t<decltype(spec_of<R>)>::fields);
  static constexpr std::size_t N = std::tuple_size_v<Fields>;

  template <std::size_t I>
  using MemberAt = typename std::tuple_element_t<I, Fields>::Member;

  static constexpr auto names = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<std::string_view, N>{std::get<Is>(spec.fields).name...};
  }
  (std::make_index_sequence<N>{});

  static constexpr auto presence = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<Presence, N>{std::get<Is>(spec.fields).presence...};
  }
  (std::make_index_sequence<N>{});

  static constexpr auto expected_text = [] {
    detail::FixedText<spec.name.size() + 7> t;
    t.add("struct ");
    t.add(spec.name);
    return t;
  }();
  static constexpr std::string_view expected = expected_text.view();

  // "struct NAME with K elements" ("1 element"), what a short array is told it lacked.
  static constexpr auto length_text = [] {
    detail::FixedText<spec.name.size() + 40> t;
    t.add("struct ");
    t.add(spec.name);
    t.add(" with ");
    t.add(N);
    t.add(N == 1 ? " element" : " elements");
    return t;
  }();

  // The field's position in declaration order, or N for a key that names none. Members usually
  // come in declaration order, so the field after the previous match is tried first.
  static std::size_t match(std::string_view key, std::size_t hint = 0) {
    if (hint < N && names[hint] == key) return hint;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == key) return i;
    return N;
  }

  static R start() {
    if constexpr (spec.has_blank) {
      return spec.blank();
    } else {
      return R{};
    }
  }

  template <std::size_t I>
  static bool read_field(Reader& r, R& out) {
    return Codec<MemberAt<I>>::read(r, out.*(std::get<I>(spec.fields).member));
  }
  template <std::size_t I>
  static bool field_from_value(const nlohmann::json& v, R& out, std::string& error) {
    return Codec<MemberAt<I>>::from_value(v, out.*(std::get<I>(spec.fields).member), error);
  }
  template <std::size_t I>
  static void write_field(Writer& w, const R& v) {
    constexpr auto& f = std::get<I>(spec.fields);
    const auto& member = v.*(f.member);
    if constexpr (is_optional_v<MemberAt<I>>) {
      if (f.omit_absent && !member) return;
    }
    w.plain_key(f.name);
    Codec<MemberAt<I>>::write(w, member);
  }

  using TextReader = bool (*)(Reader&, R&);
  using ValueReader = bool (*)(const nlohmann::json&, R&, std::string&);
  static constexpr auto text_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<TextReader, N>{&read_field<Is>...};
  }
  (std::make_index_sequence<N>{});
  static constexpr auto value_readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<ValueReader, N>{&field_from_value<Is>...};
  }
  (std::make_index_sequence<N>{});

  // The first required field not seen, in declaration order, or N.
  static std::size_t first_missing(const std::bitset<N>& seen) {
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && presence[i] == Presence::Required) return i;
    return N;
  }
  // Where an array that ends before field i fails: the first field from i on without a default.
  static std::size_t first_undefaulted(std::size_t i) {
    for (; i < N; ++i)
      if (presence[i] != Presence::Defaulted) return i;
    return N;
  }

  static bool read_members(Reader& r, R& out) {
    std::bitset<N> seen;
    bool first = true;
    std::size_t hint = 0;
    for (;;) {
      std::string_view key;
      Reader::Step step = r.next_key(first, key);
      if (step == Reader::Step::Error) return false;
      if (step == Reader::Step::End) break;
      std::size_t i = match(key, hint);
      if (i == N) {
        if (spec.deny_unknown) return r.fail_closing(unknown_field_message(key, names), '}');
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      // Refused before its value is looked at.
      if (seen[i]) return r.fail_closing(duplicate_field_message(names[i]), '}');
      seen.set(i);
      hint = i + 1;
      if (!r.colon() || !text_readers[i](r, out)) return false;
    }
    if (std::size_t i = first_missing(seen); i < N)
      return r.fail_closing(missing_field_message(names[i]), '}');
    return true;
  }

  static bool read_elements(Reader& r, R& out) {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      Reader::Step step = r.next_element(first);
      if (step == Reader::Step::Error) return false;
      if (step == Reader::Step::End) {
        if (std::size_t k = first_undefaulted(i); k < N)
          return r.fail_closing(invalid_length_message(k, length_text.view()), ']');
        return true;
      }
      if (!text_readers[i](r, out)) return false;
    }
    return true;
  }

  static bool read(Reader& r, R& out) {
    int c = r.peek();
    if (c == '{') {
      if (!r.enter()) return false;
      out = start();
      if (!read_members(r, out)) return false;
      r.leave();
      return r.end_object();
    }
    if (c == '[') {
      if (!r.enter()) return false;
      if (!spec.array_form) return r.fail_closing(invalid_type_message("sequence", expected), ']');
      out = start();
      if (!read_elements(r, out)) return false;
      r.leave();
      // More elements than fields fail here, as trailing characters.
      return r.end_array();
    }
    return detail::mismatch(r, c, expected);
  }

  static bool from_value(const nlohmann::json& v, R& out, std::string& error) {
    if (v.is_object()) {
      out = start();
      std::bitset<N> seen;
      // The default object type holds its keys in ascending byte order, once each.
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        std::size_t i = match(key);
        if (i == N) {
          if (!spec.deny_unknown) continue;
          error = unknown_field_message(key, names);
          return false;
        }
        seen.set(i);
        if (!value_readers[i](member, out, error)) return false;
      }
      if (std::size_t i = first_missing(seen); i < N) {
        error = missing_field_message(names[i]);
        return false;
      }
      return true;
    }
    if (v.is_array() && spec.array_form) {
      out = start();
      const auto& items = v.get_ref<const nlohmann::json::array_t&>();
      for (std::size_t i = 0; i < N; ++i) {
        if (i == items.size()) {
          if (std::size_t k = first_undefaulted(i); k < N) {
            error = invalid_length_message(k, length_text.view());
            return false;
          }
          break;
        }
        if (!value_readers[i](items[i], out, error)) return false;
      }
      if (items.size() > N) {
        error = invalid_length_message(items.size(), "fewer elements in array");
        return false;
      }
      return true;
    }
    return detail::value_mismatch(v, expected, error);
  }

  static void write(Writer& w, const R& v) {
    w.begin_object();
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (write_field<Is>(w, v), ...);
    }
    (std::make_index_sequence<N>{});
    w.end_object();
  }
};

// Reads a whole text as one T: white space around it, nothing else after it.
template <class T>
Result<T> from_json(std::string_view text) {
  Reader reader(text);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.expect_end()) return fail(reader.take_error());
  return out;
}

// Reads one T from a parsed value; its messages carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  std::string error;
  if (!Codec<T>::from_value(value, out, error)) return fail(AppError::json(std::move(error)));
  return out;
}

// Reads one T at the reader's position (a member or an element of a larger text).
template <class T>
bool read(Reader& reader, T& out) {
  return Codec<T>::read(reader, out);
}

template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_json(const T& value, Style style = Style::Compact) {
  Writer writer(style);
  Codec<T>::write(writer, value);
  return writer.take();
}

template <Described R>
inline constexpr std::size_t field_count = Codec<R>::N;

// The position of the field named exactly `key` in declaration order, or field_count<R>.
template <Described R>
std::size_t match_field(std::string_view key) {
  return Codec<R>::match(key);
}

}  // namespace brivane::json
