#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

// The one UTF-8 decoder and validator of the program: strict UTF-8 (shortest form, no
// surrogates, nothing above U+10FFFF).

struct Utf8Sequence {
  bool valid;
  // Not valid only because the bytes ended while every byte so far was acceptable.
  bool cut_short;
  // The whole sequence when valid, else its maximal ill-formed subpart (at least one byte).
  std::size_t length;
};

// Classifies the sequence at `p` (avail >= 1). The bounds on the second byte exclude overlong
// forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). Inline: the JSON
// reader's string loop calls it for every non-ASCII character.
inline Utf8Sequence utf8_sequence(const unsigned char* p, std::size_t avail) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {true, false, 1};
  std::size_t continuations;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, false, 1};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i >= avail) return {false, true, i};
    if (p[i] < low || p[i] > high) return {false, false, i};
    low = 0x80;
    high = 0xBF;
  }
  return {true, false, continuations + 1};
}

inline Utf8Sequence utf8_sequence(std::string_view bytes) {
  return utf8_sequence(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// True for the bytes that continue a multi-byte sequence (never the start of a character).
inline bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool is_ascii(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Why the bytes are not UTF-8 text, worded for the user: "invalid utf-8 sequence of N bytes from
// index I" (N the length of the ill-formed part) or "incomplete utf-8 byte sequence from index
// I" (cut off by the end). Nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes as UTF-8 text; each maximal ill-formed subpart becomes one U+FFFD, the way
// browsers and the Unicode standard's recommended practice decode.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point of valid UTF-8 text at `pos` and advances past it; a sequence cut
// short by the end of the text takes the bytes there are.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

}  // namespace brivane
