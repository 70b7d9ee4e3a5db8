/*
 * Encodes through OpenSSL and decodes with a lookup table. The decoder checks symbols, padding and
 * length over the whole text before it produces a byte; only the stray-bit check has to wait until
 * the loop has run.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/core.h>
#include <openssl/evp.h>

namespace brivane {

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a
  // closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// Lies outside the symbol values 0 to 63.
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] == kNotBase64 && c != '=')
      return fail(AppError::validation(fmt::format("Invalid symbol {}, offset {}.", c, i)));
  }
  // Without any '=' find gives npos, and the minimum turns that into the full length.
  const std::size_t symbols = std::min(text.find('='), text.size());
  for (std::size_t i = symbols; i < text.size(); ++i)
    if (text[i] != '=') return fail(AppError::validation("Invalid padding"));
  if (symbols % 4 == 1)
    return fail(AppError::validation(fmt::format("Invalid input length: {}", symbols)));
  // Six symbols need two '=', eight need none.
  if (text.size() - symbols != (4 - symbols % 4) % 4)
    return fail(AppError::validation("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  // For "TWE=" the values are 19, 22 and 4: the second symbol completes byte 77, the third byte
  // 97, and two zero bits stay held.
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) | kDecode[static_cast<unsigned char>(text[i])];
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The bits of the last symbol that no byte took must be zero.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    return fail(
        AppError::validation(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1)));
  }
  return out;
}

}  // namespace brivane
