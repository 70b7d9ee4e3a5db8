#include "base/text.h"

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
  for (unsigned char c : text) count += !is_utf8_continuation(c);
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace brivane
