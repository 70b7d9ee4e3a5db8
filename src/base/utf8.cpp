/*
 * Checks, repairs, decodes and encodes UTF-8. The checking and repairing loops step by the length
 * from utf8_sequence, which is at least one even for bad bytes, so they always advance.
 * decode_utf8 makes no such check and relies on its caller for valid text; append_utf8 is its
 * reverse.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/core.h>

namespace brivane {

bool is_ascii(std::string_view bytes) {
  // Eight bytes at a time: most text the program checks is plain ASCII.
  std::size_t i = 0;
  // Stops before a word would run past the end; of 13 bytes, 8 are read here and 5 in the loop
  // below.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // Copied because the text may start at an address not aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask holds the top bit of each byte, so the machine's byte order doesn't matter.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  if (is_ascii(bytes)) return true;
  while (!bytes.empty()) {
    const Utf8Sequence seq = utf8_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (is_ascii(bytes)) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = utf8_sequence(bytes.substr(i));
    // A cut-short sequence is also not valid, so it has to be tested first to get its own message.
    if (seq.cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!seq.valid)
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
    i += seq.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = utf8_sequence(bytes);
    if (seq.valid)
      text.append(bytes.substr(0, seq.length));
    else
      text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(seq.length);
  }
  return text;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  // Reads a byte at once, so `pos` must be below the text's size.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + length > text.size()) length = text.size() - pos;
  char32_t c = length == 1   ? lead
               : length == 2 ? (lead & 0x1F)
               : length == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
  // Each further byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return c;
}

// The limits are what 7, 11 and 16 payload bits can hold. U+00E9 takes the two-byte form: 0xC0 | 3
// and 0x80 | 0x29, giving C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace brivane
