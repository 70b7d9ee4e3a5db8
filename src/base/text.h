#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brivane {

// Helpers over valid UTF-8 text (callers convert outside input with the platform's lossy
// conversion first). They never cut inside a multi-byte sequence.

bool is_unicode_whitespace(char32_t c);
// Leading and trailing characters with the Unicode White_Space property removed.
std::string_view trim_unicode(std::string_view text);
// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);
// The first `count` characters (code points) of the text, or all of it when shorter.
std::string_view first_chars(std::string_view text, size_t count);
size_t char_count(std::string_view text);
// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Each character replaced by its simple Unicode lower-case mapping ("\u00c9" becomes "\u00e9").
std::string unicode_lower(std::string_view text);

}  // namespace brivane
