#pragma once

#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane {

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// Strict standard Base64: the RFC 4648 alphabet, the padding the length calls for and no stray
// bits in the last symbol, so every byte string has exactly one accepted text. Fails with a
// Validation error whose text is one of the decoder's messages: "Invalid symbol B, offset I."
// (the first byte outside the alphabet), "Invalid padding" (missing, surplus or misplaced '='),
// "Invalid input length: N" (N symbols before the padding leave a lone six bits) or "Invalid
// last symbol B, offset I." (stray bits). They are tested in that order.
Result<std::string> base64_decode(std::string_view text);

}  // namespace brivane
