#include "json/writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace brivane::json {
namespace {

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

TEST(Writer, DoublesTakeTheirShortestFormWithLayoutByMagnitude) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

// Significant digits of a written double: its mantissa without sign, point, and leading or
// trailing zeros.
std::size_t significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits.push_back(c);
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  return digits.find_last_not_of('0') - first + 1;
}

TEST(Writer, RandomDoublesReadBackToTheSameBitsInTheShortestForm) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int n = 0; n < 300000; ++n) {
    double v;
    if (n % 2 == 0) {
      std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      // Values a person would write: a few digits at some scale.
      v = static_cast<double>(rng() % 1000000) * std::pow(10.0, exponent(rng));
    }
    const std::string text = f64_text(v);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    double read = back->get<double>();
    ASSERT_EQ(std::memcmp(&read, &v, sizeof v), 0) << text;

    const double magnitude = std::fabs(v);
    const bool decimal = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    ASSERT_EQ(text.find('e') == std::string::npos, decimal) << text;
    ASSERT_EQ(text.find('+'), std::string::npos) << text;

    // One digit fewer, correctly rounded, must no longer read back to the same double.
    std::size_t digits = significant_digits(text);
    if (digits > 1) {
      char shorter[40];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, v);
      ASSERT_NE(std::strtod(shorter, nullptr), v) << text << " could be " << shorter;
    }
  }
}

TEST(Writer, StringsEscapeOnlyWhatTheyMust) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Escapes past the first block of a long run.
      {std::string(40, 'a') + "\n" + std::string(20, 'b') + "\"",
       "\"" + std::string(40, 'a') + "\\n" + std::string(20, 'b') + "\\\"\""},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.raw);
    const std::string text = w.take();
    EXPECT_EQ(text, c.text);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->get<std::string>(), c.raw);
    // A shared string is the same text, small or spliced in whole.
    for (const size_t repeat : {size_t{1}, size_t{60}}) {
      std::string raw;
      for (size_t i = 0; i < repeat; ++i) raw += c.raw;
      Writer plain;
      plain.string(raw);
      Writer shared;
      shared.shared_string(SharedString(raw));
      EXPECT_EQ(shared.take(), plain.take()) << repeat;
    }
  }
}

// Large shared strings are kept aside and copied once into the final output: every separator,
// indent and neighbouring value lands where the plain writer puts it, in both styles.
TEST(Writer, SharedStringsSpliceInPlace) {
  const std::string big(2000, 'Q');
  const std::string big_escaped = std::string(700, 'a') + "\"\n";
  for (const Style style : {Style::Compact, Style::Indented}) {
    const auto write = [&](bool use_shared) {
      Writer w(style);
      const auto text = [&](const std::string& s) {
        if (use_shared) {
          w.shared_string(SharedString(s));
        } else {
          w.string(s);
        }
      };
      w.begin_array();
      text(big);
      text(big);
      w.begin_object();
      w.plain_key("a");
      text(big_escaped);
      w.plain_key("b");
      text("");
      w.plain_key("c");
      text("small");
      w.end_object();
      text(big);
      w.end_array();
      return w.take();
    };
    EXPECT_EQ(write(true), write(false));
  }
  EXPECT_TRUE(SharedString().empty());
  EXPECT_EQ(SharedString("").json(), R"("")");
  EXPECT_EQ(SharedString("a\"b"), SharedString(std::string("a\"b")));
}

// A value written once and taken as a fragment is written again, with its spliced strings, as
// the plain writer would write the value in that place: after other output, as a member and as
// an element, twice in one output, and after its own writer has gone on to other values.
TEST(Writer, FragmentsAreWrittenAgainInPlace) {
  const std::string big(2000, 'Q');
  const auto value = [&](Writer& w, bool use_shared) {
    w.begin_array();
    if (use_shared) {
      w.shared_string(SharedString(big));
    } else {
      w.string(big);
    }
    w.u64(7);
    w.string("small");
    w.end_array();
  };
  Writer source;
  value(source, true);
  const SharedFragment fragment = source.take_fragment();
  source.begin_object();
  source.end_object();
  EXPECT_EQ(source.take(), "{}");

  const auto write = [&](bool use_fragment) {
    Writer w;
    w.begin_object();
    w.plain_key("before");
    w.string(big);
    w.plain_key("list");
    if (use_fragment) {
      w.fragment(fragment);
    } else {
      value(w, false);
    }
    w.plain_key("again");
    w.begin_array();
    w.boolean(true);
    if (use_fragment) {
      w.fragment(fragment);
    } else {
      value(w, false);
    }
    w.end_array();
    w.plain_key("none");
    if (use_fragment) {
      w.fragment(SharedFragment());
    } else {
      w.null();
    }
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(write(true), write(false));
}

TEST(Writer, IntegersInDecimal) {
  Writer w;
  w.begin_array();
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.u64(0);
  w.end_array();
  EXPECT_EQ(w.take(), "[18446744073709551615,-9223372036854775808,0]");
}

// Generic values: keys in ascending byte order at every depth, numbers of the kind they were
// read as; compact and indented texts written, read and written again are the same bytes.
TEST(Writer, GenericValuesRoundTripByteForByte) {
  const std::string compact =
      R"({"B":1,"a":[1,-2,3.5,1e21,1e-7,0.0,-0.0,18446744073709551615,null,true,false,"x\n\u001f"],)"
      R"("b":{"c":{},"d":[],"e":[{}]},"\u0000":"","\u00e9":{"z":{"y":[]}}})";
  // The reader decodes \u00e9 and \u0000; the writer writes them raw and escaped respectively.
  const std::string canonical =
      R"({"\u0000":"","B":1,"a":[1,-2,3.5,1e21,1e-7,0.0,-0.0,18446744073709551615,null,true,false,"x\n\u001f"],)"
      R"("b":{"c":{},"d":[],"e":[{}]},)"
      "\"\xC3\xA9\":{\"z\":{\"y\":[]}}}";
  auto value = parse(compact);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(dump(*value), canonical);
  EXPECT_EQ(dump(*parse(canonical)), canonical);

  const std::string indented = R"({
  "a": [
    1,
    {
      "c": {},
      "d": []
    },
    []
  ],
  "b": "x"
})";
  auto v2 = parse(indented);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(dump(*v2, Style::Indented), indented);
  EXPECT_EQ(dump(*v2), R"({"a":[1,{"c":{},"d":[]},[]],"b":"x"})");
  EXPECT_EQ(dump(nlohmann::json::object(), Style::Indented), "{}");
  EXPECT_EQ(dump(nlohmann::json::array(), Style::Indented), "[]");
}

TEST(Writer, KeysOfValuesBuiltInCodeAreSortedToo) {
  nlohmann::json v;
  v["type"] = "media_probe_request";
  v["data"] = {{"media_path", "/a"}, {"max_dimension", 2048}, {"external_ffmpeg", ""}};
  EXPECT_EQ(dump(v), R"({"data":{"external_ffmpeg":"","max_dimension":2048,"media_path":"/a"},)"
                     R"("type":"media_probe_request"})");
}

}  // namespace
}  // namespace brivane::json
