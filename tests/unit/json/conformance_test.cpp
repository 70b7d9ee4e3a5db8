// The public JSON conformance suite, copied into the repository so that a clean clone runs it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

// Declared outside the namespace and with C linkage, because the fuzzing library looks the
// function up by this exact name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace brivane::json {
namespace {

namespace fs = std::filesystem;

struct SuiteFile {
  std::string name;
  // Raw content, which may hold zero bytes or invalid UTF-8, so its length must travel with it.
  std::string bytes;
};

// Reads the suite files whose name starts with the given letter and an underscore: y must be
// accepted, n must be refused and i is left open.
std::vector<SuiteFile> suite_files(char prefix) {
  const fs::path dir =
      fs::path(BRIVANE_SOURCE_DIR) / "tests/unit/json/data/json-test-suite/test_parsing";
  std::vector<SuiteFile> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The length is tested first, so that name[1] is there to read.
    if (name.size() < 2 || name[0] != prefix || name[1] != '_') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files.push_back({name, bytes.str()});
  }
  // A directory lists its entries in no fixed order; sorting makes the runs repeatable, which the
  // mutation test needs because its files share one random sequence.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return files;
}

bool positioned(const AppError& e) {
  return e.kind() == ErrorKind::Json && e.text().find(" at line ") != std::string::npos;
}

TEST(Conformance, EveryValidTextReads) {
  auto files = suite_files('y');
  // The count catches an incomplete copy of the suite, over which the loop would pass without a
  // word.
  EXPECT_EQ(files.size(), 95u);
  for (const auto& f : files) {
    auto value = parse(f.bytes);
    EXPECT_TRUE(value.has_value()) << f.name << ": " << value.error().text();
  }
}

TEST(Conformance, EveryInvalidTextFailsWithAPosition) {
  auto files = suite_files('n');
  EXPECT_EQ(files.size(), 188u);
  for (const auto& f : files) {
    auto value = parse(f.bytes);
    ASSERT_FALSE(value.has_value()) << f.name << " was accepted";
    EXPECT_TRUE(positioned(value.error())) << f.name << ": " << value.error().text();
  }
}

// The texts the standard leaves open, decided by this reader's own rules.
TEST(Conformance, ImplementationDefinedTextsFollowOurRules) {
  // Maps each file to the start of the expected message; a row without one must be accepted.
  // Numbers beyond the range of a double are refused, while underflow and very long integers are
  // read. Lone surrogates, broken UTF-8, UTF-16 and a leading byte order mark are refused.
  const std::map<std::string, std::string> accepted_or_message = {
      {"i_number_double_huge_neg_exp.json", ""},
      {"i_number_huge_exp.json", "number out of range"},
      {"i_number_neg_int_huge_exp.json", "number out of range"},
      {"i_number_pos_double_huge_exp.json", "number out of range"},
      {"i_number_real_neg_overflow.json", "number out of range"},
      {"i_number_real_pos_overflow.json", "number out of range"},
      {"i_number_real_underflow.json", ""},
      {"i_number_too_big_neg_int.json", ""},
      {"i_number_too_big_pos_int.json", ""},
      {"i_number_very_big_negative_int.json", ""},
      {"i_object_key_lone_2nd_surrogate.json", "lone leading surrogate in hex escape"},
      {"i_string_1st_surrogate_but_2nd_missing.json", "unexpected end of hex escape"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", "lone leading surrogate in hex escape"},
      {"i_string_UTF-16LE_with_BOM.json", "expected value"},
      {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point"},
      {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", "unexpected end of hex escape"},
      {"i_string_incomplete_surrogate_pair.json", "lone leading surrogate in hex escape"},
      {"i_string_incomplete_surrogates_escape_valid.json", "lone leading surrogate in hex escape"},
      {"i_string_invalid_lonely_surrogate.json", "unexpected end of hex escape"},
      {"i_string_invalid_surrogate.json", "unexpected end of hex escape"},
      {"i_string_invalid_utf-8.json", "invalid unicode code point"},
      {"i_string_inverted_surrogates_U+1D11E.json", "lone leading surrogate in hex escape"},
      {"i_string_iso_latin_1.json", "invalid unicode code point"},
      {"i_string_lone_second_surrogate.json", "lone leading surrogate in hex escape"},
      {"i_string_lone_utf8_continuation_byte.json", "invalid unicode code point"},
      {"i_string_not_in_unicode_range.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point"},
      {"i_string_overlong_sequence_6_bytes_null.json", "invalid unicode code point"},
      {"i_string_truncated-utf-8.json", "invalid unicode code point"},
      {"i_string_utf16BE_no_BOM.json", "expected value"},
      {"i_string_utf16LE_no_BOM.json", "expected value"},
      {"i_structure_500_nested_arrays.json", "recursion limit exceeded"},
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value"},
  };
  auto files = suite_files('i');
  // Equal counts plus the lookup below mean that the table and the files match one to one.
  EXPECT_EQ(files.size(), accepted_or_message.size());
  for (const auto& f : files) {
    auto want = accepted_or_message.find(f.name);
    ASSERT_NE(want, accepted_or_message.end()) << f.name;
    auto value = parse(f.bytes);
    if (want->second.empty()) {
      EXPECT_TRUE(value.has_value()) << f.name << ": " << value.error().text();
    } else {
      ASSERT_FALSE(value.has_value()) << f.name;
      // The 9 extra characters are " at line ", so the message must end just there: "expected
      // value" compares 14 + 9 = 23 characters, and a longer message with the same start fails.
      EXPECT_EQ(value.error().text().substr(0, want->second.size() + 9), want->second + " at line ")
          << f.name << ": " << value.error().text();
    }
  }
}

// The fuzz target over every suite text and a few thousand cut and corrupted copies: nothing
// crashes, and whatever reads is written and read back unchanged.
TEST(Conformance, FuzzTargetHoldsOnSuiteTextsAndMutations) {
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char prefix : {'y', 'n', 'i'}) {
    for (const auto& f : suite_files(prefix)) {
      auto run = [](const std::string& s) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      };
      run(f.bytes);
      // An empty text would make the modulo below divide by zero. Texts over 4096 bytes are run
      // once, unchanged.
      if (f.bytes.empty() || f.bytes.size() > 4096) continue;
      // Ten copies per file: k % 3 gives four cuts, three changed bytes and three insertions.
      for (int k = 0; k < 10; ++k) {
        std::string m = f.bytes;
        std::size_t at = rng() % m.size();
        switch (k % 3) {
          case 0:
            // at is below the size, so a cut drops at least one byte and may leave none.
            m.resize(at);
            break;
          case 1:
            m[at] = static_cast<char>(rng());
            break;
          case 2:
            // Repeats up to three bytes from a random place; substr gives fewer near the end.
            m.insert(at, m.substr(rng() % m.size(), 3));
            break;
        }
        run(m);
      }
    }
  }
}

}  // namespace
}  // namespace brivane::json
