/*
 * Exercises the engine manifest reader and the two checks that judge what it yields. Small
 * builders produce one well-formed JSON text; the reader tests damage that text and compare exact
 * error messages, while the constraint test parses it intact and then alters one field of the
 * resulting struct. Because several edits use fixed character offsets and the messages carry
 * columns, the key order, spacing and value lengths in the builders are part of what the tests
 * rely on.
 */
#include "updates/engine_manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace brivane::payload {
namespace {

// Has the accepted digest shape, 64 lower-case hexadecimal digits, and contains no "2,", which the
// searches for the file count depend on.
const std::string kDigest(64, 'a');

// The name is pasted in without JSON escaping, so it must not contain quotes or backslashes. With
// the default name the object is 113 characters long.
std::string part_object(const std::string& name = "engine.part1") {
  return R"({"filename":")" + name + R"(","size":10,"sha256":")" + kDigest + R"("})";
}

// `parts` is inserted as raw JSON, which lets a case supply a wrong type or a malformed list. The
// value begins at column 106, after a 105-character prefix, so changing any earlier field shifts
// the expected columns below.
std::string manifest_text(const std::string& parts = "[" + part_object() + "]") {
  return R"({"schema_version":1,"format":"tar.gz.parts","backend":"CUDA","file_count":2,)"
         R"("unpacked_bytes":300,"parts":)" +
         parts + "}";
}

TEST(EngineManifestTest, ObjectAndPositionalFormsReadAlike) {
  const Manifest expected{1,      "tar.gz.parts",
                          "CUDA", 2,
                          300,    {{"engine.part1", 10, kDigest}, {"engine.part2", 11, kDigest}}};
  // Mixes both notations: the outer manifest and first part are arrays, while the second part is
  // an object with its keys reversed. Whitespace before, inside and after the value must be
  // tolerated.
  const std::string positional =
      "  [1, \"tar.gz.parts\", \"CUDA\", 2, 300,\n [[\"engine.part1\", "
      "10, \"" +
      kDigest + "\"], " + R"({"sha256":")" + kDigest + R"(","size":11,"filename":"engine.part2"})" +
      "]]\r\n\t ";
  EXPECT_EQ(parse_engine_manifest(positional).value(), expected);
  // The reverse mix: an object with its keys in reverse order whose second part is positional.
  // Equality with the same struct shows that key order and notation leave no trace in the result.
  const std::string object =
      R"({"parts":[{"filename":"engine.part1","size":10,"sha256":")" + kDigest +
      R"("},["engine.part2",11,")" + kDigest +
      R"("]],"unpacked_bytes":300,"file_count":2,"backend":"CUDA","format":"tar.gz.parts",)"
      R"("schema_version":1})";
  EXPECT_EQ(parse_engine_manifest(object).value(), expected);
}

// Columns count from 1 and usually name the last character consumed. Replacing the version with
// "1.0" fills columns 19 to 21, so the error says 21; a map given for `parts` is refused before
// its brace at 106 is consumed, so the error says 105.
TEST(EngineManifestTest, ReaderMessagesEndWithTheirPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Unknown-key messages list the fields in this order, whatever order the input uses.
  const std::string fields =
      "`schema_version`, `format`, `backend`, `file_count`, `unpacked_bytes`, `parts`";
  // Offset 1 is just inside the opening brace and offset 18 is the schema version digit. The first
  // "2," in the text is the file count, so `find` lands there. In the duplicate case the error
  // points at the second `format` key, pushed from column 28 to 41 by the 13 inserted characters.
  const Case cases[] = {
      {"unknown manifest key", manifest_text().insert(1, R"("extra":1,)"),
       "unknown field `extra`, expected one of " + fields + " at line 1 column 8"},
      {"unknown part key", manifest_text("[" + part_object().insert(1, R"("mode":1,)") + "]"),
       "unknown field `mode`, expected one of `filename`, `size`, `sha256` at line 1 column 113"},
      {"duplicate key", manifest_text().insert(1, R"("format":"x",)"),
       "duplicate field `format` at line 1 column 41"},
      {"missing key",
       R"({"schema_version":1,"format":"tar.gz.parts","backend":"CUDA",)"
       R"("file_count":2,"parts":[]})",
       "missing field `unpacked_bytes` at line 1 column 87"},
      {"missing part key", manifest_text(R"([{"filename":"a","size":1}])"),
       "missing field `sha256` at line 1 column 131"},
      {"error on line 3", "{\n  \"schema_version\": 1,\n  \"format\": 7,",
       "invalid type: integer `7`, expected a string at line 3 column 13"},
      {"version written as a fraction", manifest_text().replace(18, 1, "1.0"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"negative count", manifest_text().replace(manifest_text().find("2,"), 1, "-2"),
       "invalid value: integer `-2`, expected u64 at line 1 column 76"},
      {"version beyond 32 bits", manifest_text().replace(18, 1, "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"count as a string", manifest_text().replace(manifest_text().find("2,"), 1, "\"2\""),
       "invalid type: string \"2\", expected u64 at line 1 column 77"},
      {"parts as an object", manifest_text("{}"),
       "invalid type: map, expected a sequence at line 1 column 105"},
      {"short positional manifest", R"([1,"tar.gz.parts","CPU",1,1])",
       "invalid length 5, expected struct Manifest with 6 elements at line 1 column 28"},
      {"short positional part", manifest_text(R"([["a",1]])"),
       "invalid length 2, expected struct Part with 3 elements at line 1 column 113"},
      {"long positional part", manifest_text(R"([["a",1,"b",2]])"),
       "trailing characters at line 1 column 118"},
      {"text after the value", manifest_text() + " x", "trailing characters at line 1 column 223"},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_text(), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_engine_manifest(c.text);
    // Must be an ASSERT: it leaves the test before `error()` is called on a successful result.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.message);
  }
}

TEST(EngineManifestTest, ManifestConstraintBoundaries) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Manifest&);
    bool supported;
  };
  // Limits are tested on both sides: 1 to 64 parts, 1 to 100000 files, and 1 to 107374182400
  // bytes, which is 100 * 2^30. Growing the list with `resize` adds default-valued parts, yet 64
  // of them still pass, so this check does not reject a manifest for such parts.
  const Case cases[] = {
      {"as read", [](Manifest&) {}, true},
      {"schema 2", [](Manifest& m) { m.schema_version = 2; }, false},
      {"format in upper case", [](Manifest& m) { m.format = "TAR.GZ.PARTS"; }, false},
      {"another format", [](Manifest& m) { m.format = "zip.parts"; }, false},
      {"CPU", [](Manifest& m) { m.backend = "CPU"; }, true},
      {"MPS", [](Manifest& m) { m.backend = "MPS"; }, true},
      {"ROCM", [](Manifest& m) { m.backend = "ROCM"; }, true},
      {"backend in lower case", [](Manifest& m) { m.backend = "cuda"; }, false},
      {"a fifth backend", [](Manifest& m) { m.backend = "VULKAN"; }, false},
      {"no parts", [](Manifest& m) { m.parts.clear(); }, false},
      {"64 parts", [](Manifest& m) { m.parts.resize(64); }, true},
      {"65 parts", [](Manifest& m) { m.parts.resize(65); }, false},
      {"no files", [](Manifest& m) { m.file_count = 0; }, false},
      {"one file", [](Manifest& m) { m.file_count = 1; }, true},
      {"100000 files", [](Manifest& m) { m.file_count = 100000; }, true},
      {"100001 files", [](Manifest& m) { m.file_count = 100001; }, false},
      {"no bytes", [](Manifest& m) { m.unpacked_bytes = 0; }, false},
      {"one byte", [](Manifest& m) { m.unpacked_bytes = 1; }, true},
      {"100 GiB", [](Manifest& m) { m.unpacked_bytes = 107374182400; }, true},
      {"100 GiB and a byte", [](Manifest& m) { m.unpacked_bytes = 107374182401; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case so that one change cannot leak into the next.
    Manifest m = parse_engine_manifest(manifest_text()).value();
    c.change(m);
    EXPECT_EQ(manifest_is_supported(m), c.supported);
  }
}

TEST(EngineManifestTest, PartSizeAndDigestBoundaries) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string sha256;
    bool valid;
  };
  // Sizes run from 1 to 2^31 - 1. The "largest" digest uses all sixteen hexadecimal digits, 16 +
  // 48 = 64 characters, and the 64-character rejects show that length alone is not enough.
  const Case cases[] = {
      {"smallest", 1, kDigest, true},
      {"largest", 2147483647, "0123456789abcdef" + std::string(48, 'f'), true},
      {"empty part", 0, kDigest, false},
      {"2^31 bytes", 2147483648, kDigest, false},
      {"upper-case digest", 1, std::string(64, 'A'), false},
      {"63 digits", 1, std::string(63, 'a'), false},
      {"65 digits", 1, std::string(65, 'a'), false},
      {"not hexadecimal", 1, std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_size_and_digest_are_valid({"p", c.size, c.sha256}), c.valid);
  }
}

}  // namespace
}  // namespace brivane::payload
