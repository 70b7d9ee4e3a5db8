/*
 * Builds the English phrases used when a JSON value is refused. The describe functions turn a
 * value into a short noun phrase, and the message functions put such a phrase, or a field name,
 * into a fixed sentence. describe_value reduces a parsed value to the same number and string
 * helpers that the text reader calls directly, which keeps both routes worded alike. No state is
 * held; the result is a new string each time.
 */
#include "json/messages.h"

#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "base/utf8.h"

namespace brivane::json {
namespace {

// Characters that are shown escaped inside a quoted string: the controls and the invisible
// format characters, so that a message never carries a raw line break or a hidden character.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

}  // namespace

std::string display_float(double value) {
  // The shortest scientific form that reads back as the same double takes at most 24 characters,
  // so it fits.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Infinity and NaN have no digits to rearrange, so the word itself is shown, after the sign if
  // there was one.
  if (ec != std::errc() || sci == "inf" || sci == "nan") return out.append(sci);
  // sci is d[.ddd]e±XX: gather the digits and the power of ten of the first one.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so that is stepped over; a minus sign is read
  // as part of the exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    // 1.5e-03 has the digits 15 and point -2, so two zeros go in between and the result is 0.0015.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    // 2.5e+03 has two digits and point 4, so two zeros are added and the result is 2500.0.
    out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
  } else {
    // 1.2345e+02 has five digits and point 3, so it splits into 123 and 45, giving 123.45.
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(1, '.')
        .append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case NumberKind::Unsigned:
      return fmt::format("integer `{}`", number.u);
    case NumberKind::Negative:
      return fmt::format("integer `{}`", number.i);
    case NumberKind::Float:
      return fmt::format("floating point `{}`", display_float(number.f));
  }
  return "number";
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    // decode_utf8 moves next past the character, so n is its length in bytes and an unescaped
    // character can be copied from the source as it was.
    const char32_t c = decode_utf8(text, next);
    const std::size_t n = next - i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, i, n);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return describe_number({NumberKind::Unsigned, value.get<std::uint64_t>(), 0, 0.0});
    case T::number_integer: {
      auto i = value.get<std::int64_t>();
      // Negative is kept for values below zero, so a 5 stored as signed takes the same path as a 5
      // stored as unsigned.
      if (i >= 0)
        return describe_number({NumberKind::Unsigned, static_cast<std::uint64_t>(i), 0, 0});
      return describe_number({NumberKind::Negative, 0, i, 0.0});
    }
    case T::number_float:
      return describe_number({NumberKind::Float, 0, 0, value.get<double>()});
    case T::string:
      return describe_string(value.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field_message(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// The ending depends on how many names are known: none, one alone, two joined by "or", and from
// three on a comma-separated list after "one of". The names appear in the order given.
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> known) {
  if (known.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  std::string out = fmt::format("unknown field `{}`, expected ", name);
  if (known.size() == 1) return out + fmt::format("`{}`", known[0]);
  if (known.size() == 2) return out + fmt::format("`{}` or `{}`", known[0], known[1]);
  out += "one of ";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", known[i]);
  }
  return out;
}

}  // namespace brivane::json
