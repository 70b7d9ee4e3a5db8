/*
 * Trims, cuts, counts and lower-cases UTF-8 text. Functions that go by character step with
 * decode_utf8, which moves the position past a whole character, so cuts fall between characters;
 * char_count and ascii_lower look at single bytes instead. Trimming and cutting return views into
 * the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace brivane {
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_unicode_whitespace(decode_utf8(text, next))) break;
    start = next;
  }
  size_t end = start;
  size_t content_end = start;
  while (end < text.size()) {
    bool space = is_unicode_whitespace(decode_utf8(text, end));
    // Moves past each visible character, so inner spaces stay and trailing ones fall off: " a b "
    // ends with start 1 and content_end 4, giving "a b".
    if (!space) content_end = end;
  }
  return text.substr(start, content_end - start);
}

bool is_blank(std::string_view text) {
  return trim_unicode(text).empty();
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) decode_utf8(text, pos);
  return text.substr(0, pos);
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  // Only the first byte of a character adds one, so a two-byte "é" counts once.
  for (unsigned char c : text) count += !is_utf8_continuation(c);
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  // The C.UTF-8 locale carries the whole Unicode case table; the program's own locale may not.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (utf8) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
    } else {
      // Without the locale, characters beyond ASCII pass through unchanged.
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace brivane
