/*
 * Feeds JSON texts to `parse` and compares what comes back: the exact error text with its position
 * for bad input, the value and its number kind for good input. Most tests are tables of rows run
 * by one loop, with the row's name or text printed on a mismatch. The expected messages are
 * matched whole, so a change of wording or of a column by one breaks them. One test drives a
 * `Reader` directly and requires the same verdict and the same error as `parse` gives for the same
 * text.
 */
#include "json/reader.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace brivane::json {
namespace {

// Turns a result into one string, so that a row needs a single comparison. A text that was wrongly
// accepted gives "accepted: " and its dump, which shows in the mismatch instead of reading an
// error that isn't there. The kind is checked without stopping, so the text is still returned.
std::string error_of(std::string_view text) {
  auto value = parse(text);
  if (value) return "accepted: " + value->dump();
  EXPECT_EQ(value.error().kind(), ErrorKind::Json);
  return value.error().text();
}

// `text` is a `std::string` because some rows build it by repetition. One made from a literal ends
// at the first zero byte, so a row with such a byte would have to give a length.
struct SyntaxCase {
  const char* name;
  std::string text;
  const char* message;
};

// Every syntax error with the position it points at: a consumed byte's own column for errors
// found after reading it, the next byte's column for errors found by looking ahead, and the
// length of the line at the end of the text.
TEST(Reader, SyntaxErrorsPointAtTheirPosition) {
  const SyntaxCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "   ", "EOF while parsing a value at line 1 column 3"},
      {"blank lines", "\n\n", "EOF while parsing a value at line 3 column 0"},
      {"text after value", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "[1] ]", "trailing characters at line 1 column 5"},
      {"array trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"double comma in object", "{\"a\":1,,}", "key must be a string at line 1 column 8"},
      {"leading comma", "[,1]", "expected value at line 1 column 2"},
      {"closing bracket", "]", "expected value at line 1 column 1"},
      {"open array", "[", "EOF while parsing a list at line 1 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"array after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"object after colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"object after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"escape at end", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"short hex escape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"bad escape", "[\"a\\x\"]", "invalid escape at line 1 column 5"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"trailing surrogate alone", "\"\\uDC00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then quote", "\"\\uD800\"",
       "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\uD800\\n\"",
       "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then letter", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"no-break space", "\xC2\xA0{}", "expected value at line 1 column 1"},
      {"form feed", "\f[]", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.e5", "invalid number at line 1 column 3"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"too large mantissa", std::string(400, '9'), "number out of range at line 1 column 400"},
      {"exponent past 32 bits", "[-1e99999999999]", "number out of range at line 1 column 14"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "trUe", "expected ident at line 1 column 3"},
      {"unknown word", "nan", "expected ident at line 1 column 2"},
      {"third line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"nested too deep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // EXPECT and not ASSERT, so one wrong row doesn't hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

// The accepted side of the nesting limit: 127 open arrays read, while the "nested too deep" row
// fails on the 128th bracket. Both must move together if the limit does.
TEST(Reader, NestingOf127LevelsReads) {
  std::string text = std::string(127, '[') + std::string(127, ']');
  ASSERT_TRUE(parse(text).has_value());
}

// Space, tab, carriage return and line feed are tried around every kind of token. A vertical tab,
// which C's `isspace` would accept, must count as text after the value.
TEST(Reader, OnlyFourWhiteSpaceBytesSurroundAValue) {
  auto value = parse(" \t\r\n{\"a\" :\r\n[ 1 ,\t2 ]\n}\r\n ");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(error_of("[1]\v"), "trailing characters at line 1 column 4");
}

// The written form decides the kind, not the value: `256.0` stays a float though it is whole.
// Integers that fit neither 64-bit kind become floats instead of failing.
TEST(Reader, NumbersKeepTheKindTheyWereWrittenIn) {
  using T = nlohmann::json::value_t;
  struct Case {
    const char* text;
    T type;
    double value;
  };
  // The rows stand in pairs at the edges: 2^64-1 is unsigned and 2^64 a float, -2^63 is an integer
  // and one less a float. A result too small for a double reads as zero, and a zero mantissa reads
  // as zero whatever its exponent, whereas `1e400` is an error.
  const Case cases[] = {
      {"0", T::number_unsigned, 0},
      {"-1", T::number_integer, -1},
      {"256.0", T::number_float, 256},
      {"1e2", T::number_float, 100},
      {"1E-2", T::number_float, 0.01},
      {"1.5", T::number_float, 1.5},
      {"4294967296", T::number_unsigned, 4294967296.0},
      {"18446744073709551615", T::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", T::number_float, 18446744073709551616.0},
      {"-9223372036854775808", T::number_integer, -9223372036854775808.0},
      {"-9223372036854775809", T::number_float, -9223372036854775809.0},
      {"123e-10000000", T::number_float, 0},
      {"0e99999999999", T::number_float, 0},
      {"2.2250738585072011e-308", T::number_float, 2.2250738585072011e-308},
      {"4.9e-324", T::number_float, 4.9e-324},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(value->get<double>(), c.value) << c.text;
  }
  // As doubles, 2^64-1 and 2^64 are the same number, so the table's value column can't show a lost
  // digit. The two extreme integers are therefore compared again as integers.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // "-0" has no integer form: it is the float minus zero.
  auto minus_zero = parse("-0");
  EXPECT_TRUE(minus_zero->is_number_float());
  // Minus zero compares equal to zero, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

// Checking a value without building it converts a float only near the top of the range, so the
// numbers on either side of the largest double must still pass or fail as when they are read.
TEST(Reader, CheckingANumberAcceptsWhatReadingAccepts) {
  // `0.01e310` is 1e308 and fits although its exponent is above 308, so the exponent alone can't
  // decide. `1.7976931348623158e308` still rounds down to the largest double, and the same number
  // ending in 9 overflows. With a fraction added, 308 nines fit and 309 don't.
  const std::string texts[] = {
      "1.5",
      "1e308",
      "9.99e307",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1.8e308",
      "-1.8e308",
      "1e309",
      "0.01e310",
      "0.001e310",
      "1e400",
      "1e-400",
      "0e99999",
      "[1.5e-3,-2.25E+2,1e309]",
      std::string(308, '9') + ".5",
      std::string(309, '9') + ".5",
      std::string(400, '9'),
  };
  for (const std::string& text : texts) {
    auto value = parse(text);
    Reader reader(text);
    // The end is checked only after the value passed, so the first error is the one kept. Without
    // `expect_end`, text after the value would pass here and fail in `parse`.
    const bool checked = reader.check_value() && reader.expect_end();
    ASSERT_EQ(checked, value.has_value()) << text;
    if (!checked) {
      // The whole text is compared, so the position must agree as well as the reason.
      EXPECT_EQ(reader.take_error().text(), value.error().text()) << text;
    }
  }
}

TEST(Reader, EscapesDecode) {
  auto value = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000x"])");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  // The length is 2 + 3 + 4 + 1 + 1 = 11 bytes. It has to be given, because the string holds a
  // zero byte at which a plain literal would end.
  EXPECT_EQ((*value)[1].get<std::string>(),
            std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0x", 11));
}

TEST(Reader, StringsMustBeWellFormedUtf8) {
  struct Case {
    const char* name;
    const char* bytes;
    bool valid;
  };
  // Each invalid row breaks UTF-8 in a different way, and the valid rows include the highest code
  // point and U+FFFF, so a range check that is too strict fails as well.
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"lone continuation", "\x81", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated sequence", "\xE2\x82", false},
      {"latin-1", "caf\xE9", false},
      {"invalid byte", "\xFF", false},
  };
  for (const auto& c : cases) {
    std::string inner = c.bytes;
    std::string text = "[\"" + inner + "\"]";
    auto value = parse(text);
    if (c.valid) {
      ASSERT_TRUE(value.has_value()) << c.name;
      // Valid bytes must come through unchanged.
      EXPECT_EQ((*value)[0].get<std::string>(), inner) << c.name;
    } else {
      // Reported once the string has been closed.
      ASSERT_FALSE(value.has_value()) << c.name;
      // The bracket and the opening quote take columns 1 and 2, so the closing quote is at the
      // inner length plus 3: column 4 for the single byte `\x81`.
      EXPECT_EQ(value.error().text(),
                "invalid unicode code point at line 1 column " + std::to_string(inner.size() + 3))
          << c.name;
    }
  }
  // Long runs are scanned in blocks: a bad byte deep inside one is still found.
  std::string run(1000, 'a');
  // The opening quote is column 1 and the run fills columns 2 to 1001, so the closing quote, where
  // bad UTF-8 is reported, is column 1002.
  run[517] = '\x80';
  EXPECT_EQ(error_of("\"" + run + "\""), "invalid unicode code point at line 1 column 1002");
  // A control character is reported on the spot: index 517 counted from one, plus the opening
  // quote, is column 519.
  run[517] = '\x1f';
  EXPECT_EQ(
      error_of("\"" + run + "\""),
      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 519");
}

// The second `a` replaces the number with an object, so the kind may change too. A record's fields
// are stricter and refuse a repeat.
TEST(Reader, RepeatedKeyKeepsItsLastValue) {
  auto value = parse(R"({"a": 1, "b": [2], "a": {"c": 3}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a": {"c": 3}, "b": [2]})"));
}

TEST(Reader, KeysWithEscapesAreDecoded) {
  auto value = parse(R"({"\u0061\n": 1, "b\"": 2})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->at("a\n"), 1);
  EXPECT_EQ(value->at("b\""), 2);
}

// The `q` after the backslash is byte 6 of the text but only its fifth character.
TEST(Reader, PositionsCountBytesNotCharacters) {
  // "é" is two bytes, so the column of the bad escape moves by two.
  EXPECT_EQ(error_of("[\"\xC3\xA9\\q\"]"), "invalid escape at line 1 column 6");
}

// The prefix comes from `format_app_error`; `text()` alone starts at the reason.
TEST(Reader, ErrorsWrapAsJsonAppErrors) {
  auto value = parse("[1,]");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(format_app_error(value.error()), "invalid JSON: trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace brivane::json
