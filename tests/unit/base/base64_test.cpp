/*
 * Checks that base64 decoding reverses the encoder and accepts a single spelling of each byte
 * string. Refused texts are compared by their whole error, so the message, the reported offset and
 * the order in which faults are looked for are all fixed here.
 */
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(Base64Test, DecodesWhatTheEncoderWrites) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so i * 37 modulo 256 runs through all 256 byte values in the first 256 rounds,
    // while the growing length passes through each remainder modulo 3 and so each padding form.
    bytes.push_back(static_cast<char>(i * 37));
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("TWFu").value(), "Man");
  EXPECT_EQ(base64_decode("+/8=").value(), "\xFB\xFF");
}

TEST(Base64Test, RefusesEverythingButTheOneCanonicalText) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Stray bits are those the last symbol carries beyond the final byte. "TQ==" is canonical
  // because Q is 16, with its low four bits zero; R is 17, so "TR==" is refused at offset 1.
  const Case cases[] = {
      {"symbol outside the alphabet", "TW-u", "Invalid symbol 45, offset 2."},
      {"URL-safe underscore", "____", "Invalid symbol 95, offset 0."},
      {"white space", "TWFu\n", "Invalid symbol 10, offset 4."},
      {"byte above ASCII", "TWF\xC3\xA9", "Invalid symbol 195, offset 3."},
      {"a bad symbol is found before bad padding", "T=W!", "Invalid symbol 33, offset 3."},
      {"missing padding", "TWE", "Invalid padding"},
      {"missing one of two padding characters", "TQ=", "Invalid padding"},
      {"surplus padding", "TWFu=", "Invalid padding"},
      {"three padding characters", "TQ===", "Invalid padding"},
      {"padding in the middle", "TQ==TWFu", "Invalid padding"},
      {"padding alone", "====", "Invalid padding"},
      {"one symbol", "T", "Invalid input length: 1"},
      {"five symbols", "TWFuT", "Invalid input length: 5"},
      {"five symbols padded", "TWFuT===", "Invalid input length: 5"},
      {"stray bits after one byte", "TR==", "Invalid last symbol 82, offset 1."},
      {"stray bits after two bytes", "TWF=", "Invalid last symbol 70, offset 2."},
      {"stray bits after a whole group", "TWFuTWF=", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), AppError::validation(c.message));
  }
}

}  // namespace
}  // namespace brivane
