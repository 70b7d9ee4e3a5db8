/*
 * Checks UTF-8 handling at several levels: replacing ill-formed bytes, classifying a single
 * sequence, decoding and encoding one character, and describing the first fault in a text. The
 * tables share the same borderline inputs, such as surrogates, overlong forms and truncated
 * sequences, so the functions must agree on where a sequence stops being well-formed. A last test
 * covers lower-casing beyond ASCII.
 */
#include "base/utf8.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace brivane {
namespace {

// As a literal it joins its neighbours in the tables. Separate literals also end the hex escape,
// so a following letter cannot be read as part of it.
#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Test, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // One replacement covers the longest prefix that could still have begun a valid sequence. E2 82
  // is such a prefix, so "\xE2\x82" gives one; after E0 the next byte must be A0 to BF, so E0 80
  // AF gives three. The 17-byte row and the row with 8 ASCII bytes before a bad one cross a 64-bit
  // word.
  const Case cases[] = {
      {"ascii", "/home/user/a b.png", "/home/user/a b.png"},
      {"ascii longer than one word", "0123456789abcdefg", "0123456789abcdefg"},
      {"valid multi-byte", "/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80",
       "/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" FFFD "z"},
      {"non-ascii after a whole ascii word", "01234567\x80", "01234567" FFFD},
      {"two continuation bytes", "\x80\xBF", FFFD FFFD},
      {"truncated three-byte sequence at the end", "a\xE2\x82", "a" FFFD},
      {"truncated four-byte sequence before ascii", "\xF0\x9F\x98z", FFFD "z"},
      {"truncated sequence before another lead byte", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
      {"overlong two-byte slash", "\xC0\xAF", FFFD FFFD},
      {"overlong three-byte form", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
      {"surrogate encoding", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"above U+10FFFF after F4", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"bytes above F4", "\xF5\xF8\xFE\xFF", FFFD FFFD FFFD FFFD},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    // The lossy text equals the input exactly when nothing had to be replaced, so the table needs
    // no separate column for validity.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

// A stream decoder feeds the bytes it has so far: a sequence that only lacks its end must be
// told apart from one that is already wrong.
TEST(Utf8Test, SequenceCutShortIsToldApartFromIllFormed) {
  struct Case {
    const char* name;
    std::string bytes;
    Utf8Sequence expected;
  };
  // The fields are valid, cut_short and length. E2 82 could still be completed, so it counts as
  // cut short with length 2. E0 80 cannot, whatever follows, so it is ill-formed and only the lead
  // byte counts.
  const Case cases[] = {
      {"ascii", "a", {true, false, 1}},
      {"two-byte lead alone", "\xC3", {false, true, 1}},
      {"three bytes lacking one", "\xE2\x82", {false, true, 2}},
      {"four-byte lead alone", "\xF0", {false, true, 1}},
      {"whole four bytes", "\xF0\x9F\x98\x80", {true, false, 4}},
      {"overlong second byte", "\xE0\x80", {false, false, 1}},
      {"surrogate second byte", "\xED\xA0", {false, false, 1}},
      {"ascii in place of a continuation", "\xE2\x82z", {false, false, 2}},
      {"invalid lead", "\xC1", {false, false, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence seq = utf8_sequence(c.bytes);
    EXPECT_EQ(seq.valid, c.expected.valid);
    EXPECT_EQ(seq.cut_short, c.expected.cut_short);
    EXPECT_EQ(seq.length, c.expected.length);
  }
}

TEST(Utf8Test, DecodingAndEncodingRoundTripAtEveryLengthBoundary) {
  // The pairs 7F/80, 7FF/800 and FFFF/10000 are the last and first code points of neighbouring
  // encoded lengths, one to four bytes; 10FFFF is the highest code point there is.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000',
                     U'\x10FFFF', U'\xE9', U'\x65E5'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string text;
    append_utf8(text, c);
    EXPECT_TRUE(is_valid_utf8(text));
    const Utf8Sequence seq = utf8_sequence(text);
    EXPECT_EQ(seq.length, text.size());
    std::size_t pos = 0;
    // decode_utf8 moves pos past the character it read, so pos must end at the full length.
    EXPECT_EQ(decode_utf8(text, pos), c);
    EXPECT_EQ(pos, text.size());
  }
  // A character cut short by the end of the text takes only the bytes there are.
  std::size_t pos = 0;
  // E6 announces three bytes but only two exist; pos must stop at 2 and not run past the end.
  decode_utf8("\xE6\x97", pos);
  EXPECT_EQ(pos, 2u);
}

TEST(Utf8Test, DecodingErrorsNameTheSequenceAndWhereItStarts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
  };
  // The index is a byte offset and the count is the length of the broken prefix: in "x\xE2\x82y"
  // two bytes from index 1. A sequence that merely runs out at the end gets the "incomplete"
  // wording instead.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"valid text", "caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"lead byte that never starts a sequence", "\xFF",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"two bytes of a broken three-byte sequence", "x\xE2\x82y",
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"three bytes of a broken four-byte sequence", "\xF0\x9F\x98z",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", "ok\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut off at the end", "abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"the first fault counts", "\xC3\xA9\x80\xE2",
       "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_error(c.bytes), c.error);
  }
}

TEST(TextTest, UnicodeLowerCaseFoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("\xC3\x89.TXT"), "\xC3\xA9.txt");          // É
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ
  EXPECT_EQ(unicode_lower("\xD0\x96/a"), "\xD0\xB6/a");              // Ж
  // The last character has no case, so it must come through unchanged.
  EXPECT_EQ(unicode_lower("already lower \xE6\x97\xA5"), "already lower \xE6\x97\xA5");
}

}  // namespace
}  // namespace brivane
