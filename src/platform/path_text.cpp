#include "platform/path_text.h"

namespace brivane::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  bool valid;
  // The whole sequence when valid, else its maximal subpart (at least one byte).
  size_t length;
};

// Classifies the sequence at the start of a non-empty `bytes`. The bounds on the second byte
// exclude overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
Sequence next_sequence(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {true, 1};
  size_t continuations;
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
    return {false, 1};
  }
  for (size_t i = 1; i <= continuations; ++i) {
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) return {false, i};
    low = 0x80;
    high = 0xBF;
  }
  return {true, continuations + 1};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (seq.valid) {
      text.append(bytes.substr(0, seq.length));
    } else {
      text.append(kReplacement);
    }
    bytes.remove_prefix(seq.length);
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::string path_to_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace brivane::platform
