/*
 * Pins down how catalog records are read from JSON and written back, down to the wording and
 * position of parse errors. Two member lists hold valid field values as JSON texts; small builders
 * turn them into an object or a positional array with chosen members dropped, replaced or added.
 * Table-driven tests feed those texts to the readers and compare the start of any error message.
 * The write tests then check key order, which optional fields appear, and that a written model
 * reads back as the same record.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_records.h"

namespace brivane {
namespace {

using ::testing::StartsWith;
using Members = std::vector<std::pair<std::string, std::string>>;

// The 29 fields a CatalogModel object must carry, in declaration order, as JSON texts.
const Members kModelRequired = {
    {"model_id", R"("m")"},
    {"name", R"("M \u2014 Test")"},
    {"filename", R"("m.pth")"},
    {"description", R"("d")"},
    {"size_bytes", "10"},
    {"sha256", R"("ab")"},
    {"download_url", R"("https://h/m.pth")"},
    {"architecture", R"("SPAN")"},
    {"native_scale", "4"},
    {"purposes", R"(["photo","general"])"},
    {"quality_tier", "1"},
    {"speed_tier", "3"},
    {"recommended_halo", "16"},
    {"source_url", R"("https://h")"},
    {"license_name", R"("MIT")"},
    {"license_url", R"("")"},
    {"author", R"("a")"},
    {"memory_factor", "0.92"},
    {"time_factor", "0.96"},
    {"speed_factor", "0.96"},
    {"vram_estimate_mb", "500"},
    {"pair_with", R"("")"},
    {"commercial_use_status", R"("allowed")"},
    {"automated_download_allowed", "true"},
    {"redistribution_allowed", "false"},
    {"attribution_required", "true"},
    {"terms_acceptance_required", "false"},
    {"engine_id", R"("e")"},
    {"support_tier", R"("supported")"},
};

// The 18 required fields of a CatalogVideoModel object.
const Members kVideoRequired = {
    {"model_id", R"("v")"},
    {"name", R"("V")"},
    {"description", R"("d")"},
    {"family", R"("fam")"},
    {"engine_kind", R"("seedvr2")"},
    {"files", R"([["dit","d.bin",5,"ab","https://h/d"]])"},
    {"license_name", R"("Apache-2.0")"},
    {"license_url", R"("https://h/l")"},
    {"author", R"("a")"},
    {"source_url", R"("https://h")"},
    {"min_unified_memory_gb", "16"},
    {"min_vram_gb", "12"},
    {"temporal_window", "9"},
    {"temporal_overlap", "2"},
    {"automated_download_allowed", "true"},
    {"terms_acceptance_required", "false"},
    {"engine_id", R"("brivane.video.seedvr2")"},
    {"support_tier", R"("labs")"},
};

// An object of `base` without the keys in `drop`, with `replace` values swapped in place and
// `extra` members appended.
std::string object(const Members& base, const std::vector<std::string>& drop = {},
                   const Members& replace = {}, const Members& extra = {}) {
  // Replacements apply to `base` alone, and `extra` is appended unchecked, which is how the tests
  // produce repeated keys. With base a=1, b=2, dropping a, replacing b by 3 and adding c=4 gives
  // {"b":3,"c":4}.
  std::string out = "{";
  auto add = [&](const std::string& key, const std::string& value) {
    // The opening brace is the first character, so a longer text means that a member is already
    // there. This keeps the commas right even when the first members are dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  };
  for (const auto& [key, value] : base) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    std::string v = value;
    for (const auto& [k, r] : replace)
      if (k == key) v = r;
    add(key, v);
  }
  for (const auto& [key, value] : extra) add(key, value);
  return out + "}";
}

// The values of `members` as a positional array, with `more` values after them.
std::string array(const Members& members, size_t count, const std::vector<std::string>& more = {}) {
  // Keys are ignored and only the order of `members` matters. `count` must not exceed its size, as
  // there is no bounds check; a smaller count makes the truncated arrays that the length cases
  // need.
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + members[i].second;
  for (const auto& v : more) out += (out.size() > 1 ? "," : "") + v;
  return out + "]";
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Gives failure messages a text in both states, since a successful result has no error to print.
  return r ? std::string("(read)") : r.error().text();
}

// The 30 values of the array form of a CatalogModel: the required ones with
// commercial_use_allowed in its declared place (24th).
Members model_positional() {
  Members m = kModelRequired;
  // Offset 23 puts the value between commercial_use_status and automated_download_allowed. The
  // position matters because the array form identifies fields by place alone.
  m.insert(m.begin() + 23, {"commercial_use_allowed", "null"});
  return m;
}

// The array form of a CatalogVideoModel up to support_tier: the 18 required values plus a null
// commercial_use_allowed in 15th place, between temporal_overlap and automated_download_allowed,
// 19 in all.
Members video_positional() {
  Members m = kVideoRequired;
  m.insert(m.begin() + 14, {"commercial_use_allowed", "null"});
  return m;
}

// One row of a reading table. `name` just labels failures. Matching a prefix lets a row leave out
// the column number where it would depend on the length of the built text.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // a prefix of the reader's message; empty when the text reads
};

// Covers the rules of the smallest record: sizes must be written as integers, key names are
// case-sensitive, unknown keys are skipped, and a repeated key is an error even if its value is
// the same. The array form needs exactly five values.
TEST(ModelFileReadTest, Cases) {
  const Members file = {{"role", R"("vae")"},
                        {"filename", R"("v.bin")"},
                        {"size_bytes", "7"},
                        {"sha256", R"("ab")"},
                        {"download_url", R"("https://h/v")"}};
  // The number's spelling decides its type: 1e3 is a whole number but counts as floating point,
  // and the message shows it as 1000.0. A short array is reported with its length, while a surplus
  // element is reported as trailing characters.
  const std::vector<ReadCase> cases = {
      {"negative size", object(file, {}, {{"size_bytes", "-1"}}),
       "invalid value: integer `-1`, expected u64 at line 1 column"},
      {"fractional size", object(file, {}, {{"size_bytes", "1.5"}}),
       "invalid type: floating point `1.5`, expected u64"},
      {"exponent size", object(file, {}, {{"size_bytes", "1e3"}}),
       "invalid type: floating point `1000.0`, expected u64"},
      {"largest size", object(file, {}, {{"size_bytes", "18446744073709551615"}}), ""},
      {"no digest", object(file, {"sha256"}), "missing field `sha256` at line 1 column"},
      {"extra key", object(file, {}, {}, {{"mirror", R"({"a":[1,null]})"}}), ""},
      {"case variant key", object(file, {"role"}, {}, {{"Role", R"("vae")"}}),
       "missing field `role`"},
      {"repeated key", object(file, {}, {}, {{"role", R"("vae")"}}), "duplicate field `role`"},
      {"array form", array(file, 5), ""},
      {"short array", array(file, 4),
       "invalid length 4, expected struct ModelFile with 5 elements at line 1 column"},
      {"long array", array(file, 5, {"1"}), "trailing characters"},
      {"number", "5", "invalid type: integer `5`, expected struct ModelFile"},
  };
  for (const auto& c : cases) {
    auto read = model_file_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << error_of(read);
    } else {
      // Fatal, because the lines below ask for the error of a result that must have failed. It
      // also ends the whole table, so later rows do not run after such a failure.
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind(), ErrorKind::Json) << c.name;
      EXPECT_THAT(read.error().text(), StartsWith(c.error)) << c.name;
    }
  }
  // The table shows only that this size is accepted; here the value itself is checked. A reader
  // passing it through a double would round 2^64 - 1 up to 2^64 and lose it.
  auto largest = model_file_from_json(object(file, {}, {{"size_bytes", "18446744073709551615"}}));
  EXPECT_EQ(largest->size_bytes, 18446744073709551615ULL);
  EXPECT_EQ(model_file_from_json(array(file, 5)).value(),
            (ModelFile{"vae", "v.bin", 7, "ab", "https://h/v"}));
}

// Adds the rules for competing errors and for optional fields. Among several missing fields the
// one declared first is named, whatever the order of the drop list. A repeated key is reported in
// preference to a missing one.
TEST(CatalogModelReadTest, Cases) {
  const auto& m = kModelRequired;
  // The tier 4294967296 is 2^32, one more than a u32 can hold. In array form 30 values are the
  // minimum and 38 the maximum: the last eight, rights_status to installed_path, may be left off
  // the end. The 23-value row stops just before commercial_use_allowed, showing that this field
  // may be absent by name but not by position. Length errors still name the full 38.
  const std::vector<ReadCase> cases = {
      {"required only", object(m), ""},
      {"no companion key", object(m, {"pair_with"}), "missing field `pair_with` at line 1 column"},
      {"two missing: the earlier declared", object(m, {"license_url", "name"}),
       "missing field `name`"},
      {"repeated equal value", object(m, {}, {}, {{"model_id", R"("m")"}}),
       "duplicate field `model_id`"},
      {"repeat before a missing field", object(m, {"pair_with"}, {}, {{"size_bytes", "10"}}),
       "duplicate field `size_bytes`"},
      {"unknown keys with containers", object(m, {}, {}, {{"x", R"({"a":[{}]})"}, {"y", "[1]"}}),
       ""},
      {"case variant", object(m, {"name"}, {}, {{"Name", R"("x")"}}), "missing field `name`"},
      {"fractional scale", object(m, {}, {{"native_scale", "2.0"}}),
       "invalid type: floating point `2.0`, expected u32"},
      {"negative size", object(m, {}, {{"size_bytes", "-1"}}),
       "invalid value: integer `-1`, expected u64"},
      {"tier beyond 32 bits", object(m, {}, {{"quality_tier", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"purposes a text", object(m, {}, {{"purposes", R"("photo")"}}),
       R"(invalid type: string "photo", expected a sequence)"},
      {"commercial use a text", object(m, {}, {}, {{"commercial_use_allowed", R"("yes")"}}),
       R"(invalid type: string "yes", expected a boolean)"},
      {"array of 30", array(model_positional(), 30), ""},
      {"array of 29", array(model_positional(), 29),
       "invalid length 29, expected struct CatalogModel with 38 elements"},
      {"array without commercial use", array(model_positional(), 23),
       "invalid length 23, expected struct CatalogModel with 38 elements"},
      {"array of 38",
       array(model_positional(), 30,
             {R"("verified")", R"("M")", R"("r")", R"("upscale")", "[]", "[]", "true",
              R"("/m/m.pth")"}),
       ""},
      {"array of 39",
       array(model_positional(), 30,
             {R"("")", R"("")", R"("")", R"("")", "[]", "[]", "false", "null", "1"}),
       "trailing characters"},
      {"a text", R"("m")", R"(invalid type: string "m", expected struct CatalogModel)"},
  };
  for (const auto& c : cases) {
    auto read = catalog_model_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << error_of(read);
    } else {
      // Unlike the ModelFile table, this one compares the message alone and not the error kind.
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_THAT(read.error().text(), StartsWith(c.error)) << c.name;
    }
  }
}

// Reads a record holding just the required members and checks what the rest become: empty texts
// and lists, false, or no value.
TEST(CatalogModelReadTest, AbsentFieldsTakeTheirDefaults) {
  const auto by_name = catalog_model_from_json(object(kModelRequired)).value();
  // The source list is a raw string, so the JSON holds the six-character escape, while this
  // literal holds the character itself. Equality therefore shows that the reader decodes escapes.
  EXPECT_EQ(by_name.name, "M \u2014 Test");
  EXPECT_EQ(by_name.rights_status, "");
  EXPECT_EQ(by_name.display_name, "");
  EXPECT_EQ(by_name.role, "");
  EXPECT_EQ(by_name.stage, "");
  EXPECT_TRUE(by_name.fixes.empty());
  EXPECT_TRUE(by_name.content.empty());
  EXPECT_FALSE(by_name.installed);
  EXPECT_FALSE(by_name.commercial_use_allowed.has_value());
  EXPECT_FALSE(by_name.installed_path.has_value());
  // Null and absent are alike, and the array form of the same values is the same record.
  EXPECT_EQ(
      catalog_model_from_json(object(kModelRequired, {}, {}, {{"commercial_use_allowed", "null"}}))
          .value(),
      by_name);
  EXPECT_EQ(catalog_model_from_json(array(model_positional(), 30)).value(), by_name);

  // The leniency runs one way: an integer is accepted for a floating-point field, although 2.0 is
  // refused for an integer field.
  auto integer_factor =
      catalog_model_from_json(object(kModelRequired, {}, {{"memory_factor", "1"}}));
  EXPECT_EQ(integer_factor.value().memory_factor, 1.0);
}

TEST(CatalogModelWriteTest, FieldsInDeclarationOrderAndInstalledPathOnlyWhenPresent) {
  // The factor is given as the integer 1 so that the written form can show it gaining a decimal
  // point.
  auto model =
      catalog_model_from_json(object(kModelRequired, {}, {{"memory_factor", "1"}})).value();
  auto keys_of = [](const std::string& text) {
    std::vector<std::string> keys;
    // The ordered variant is needed because plain nlohmann::json sorts its keys, which would hide
    // the order being tested.
    const auto value = nlohmann::ordered_json::parse(text);
    for (auto& [key, _] : value.items()) keys.push_back(key);
    return keys;
  };
  // Builds the expected order from the 30 positional names plus seven defaulted fields, 37 keys in
  // all. The optional path makes a 38th once it is set.
  std::vector<std::string> expected;
  for (const auto& [key, _] : model_positional()) expected.push_back(key);
  for (const char* key :
       {"rights_status", "display_name", "role", "stage", "fixes", "content", "installed"})
    expected.push_back(key);

  const std::string absent = json::to_json(model);
  EXPECT_EQ(keys_of(absent), expected);
  // The two optional fields differ when they have no value: commercial_use_allowed is written as
  // null, while installed_path is left out altogether.
  EXPECT_NE(absent.find(R"("commercial_use_allowed":null,)"), std::string::npos);
  EXPECT_NE(absent.find(R"("memory_factor":1.0,)"), std::string::npos);
  // The closing brace in the searched text proves that nothing follows `installed`.
  EXPECT_NE(absent.find(R"("fixes":[],"content":[],"installed":false})"), std::string::npos);

  model.installed = true;
  model.installed_path = "/lib/m.pth";
  model.commercial_use_allowed = false;
  const std::string present = json::to_json(model);
  expected.push_back("installed_path");
  EXPECT_EQ(keys_of(present), expected);
  EXPECT_NE(present.find(R"("commercial_use_allowed":false,)"), std::string::npos);
  EXPECT_NE(present.find(R"("installed":true,"installed_path":"/lib/m.pth"})"), std::string::npos);
  // With both optional fields set, writing and reading back must lose nothing.
  EXPECT_EQ(catalog_model_from_json(present).value(), model);
}

// Applies the same rules to the video record, whose computed fields total_size_bytes, installed
// and installed_path are accepted from the input but not required.
TEST(CatalogVideoModelReadTest, Cases) {
  const auto& v = kVideoRequired;
  // A null still counts as an occurrence, so installed_path given as null and then as a text is a
  // duplicate. An error inside `files` surfaces with the inner record's own message. The shortest
  // array has 19 values and the longest 22, the three computed fields being the ones that may be
  // left off.
  const std::vector<ReadCase> cases = {
      {"keys the record does not define",
       object(v, {}, {}, {{"redistribution_allowed", "false"}, {"attribution_required", "true"}}),
       ""},
      {"no support tier", object(v, {"support_tier"}), "missing field `support_tier`"},
      {"no family and no engine id", object(v, {"engine_id", "family"}), "missing field `family`"},
      {"window beyond 32 bits", object(v, {}, {{"temporal_window", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"largest window", object(v, {}, {{"temporal_window", "4294967295"}}), ""},
      {"files an object", object(v, {}, {{"files", R"({"role":"dit"})"}}),
       "invalid type: map, expected a sequence"},
      {"a file that fails", object(v, {}, {{"files", R"([["dit","d.bin",5,"ab"]])"}}),
       "invalid length 4, expected struct ModelFile with 5 elements"},
      {"computed fields given",
       object(v, {}, {}, {{"installed", "true"}, {"total_size_bytes", "5"}}), ""},
      {"installed path twice, first null",
       object(v, {}, {}, {{"installed_path", "null"}, {"installed_path", R"("/x")"}}),
       "duplicate field `installed_path`"},
      {"array of 19", array(video_positional(), 19), ""},
      {"array of 18", array(video_positional(), 18),
       "invalid length 18, expected struct CatalogVideoModel with 22 elements"},
      {"array of 22", array(video_positional(), 19, {"1", "true", R"("/f")"}), ""},
      {"array of 23", array(video_positional(), 19, {"1", "true", "null", "0"}),
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = catalog_video_model_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << error_of(read);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_THAT(read.error().text(), StartsWith(c.error)) << c.name;
    }
  }
}

// Feeds in two keys that this record has no fields for, and checks that they are ignored on
// reading instead of being carried through to the output.
TEST(CatalogVideoModelWriteTest, DroppedKeysNeverReachTheWrittenForm) {
  auto model = catalog_video_model_from_json(object(kVideoRequired, {}, {},
                                                    {{"redistribution_allowed", "false"},
                                                     {"attribution_required", "true"},
                                                     {"commercial_use_allowed", "null"}}))
                   .value();
  const std::string text = json::to_json(model);
  EXPECT_EQ(text.find("redistribution_allowed"), std::string::npos);
  EXPECT_EQ(text.find("attribution_required"), std::string::npos);
  EXPECT_EQ(text.find("installed_path"), std::string::npos);
  // The file went in as a positional array and comes out as an object with named members, so the
  // writer does not preserve the input form.
  EXPECT_NE(text.find(R"("files":[{"role":"dit","filename":"d.bin","size_bytes":5,)"
                      R"("sha256":"ab","download_url":"https://h/d"}],)"),
            std::string::npos)
      << text;
  // The input had this key last; the output puts it back in its declared place, just before
  // automated_download_allowed.
  EXPECT_NE(text.find(R"("commercial_use_allowed":null,"automated_download_allowed":true,)"),
            std::string::npos);
  // The total stays 0 although the listed file has 5 bytes, so neither reading nor writing adds up
  // the sizes.
  EXPECT_NE(text.find(R"("total_size_bytes":0,"installed":false})"), std::string::npos) << text;
  // The 18 required keys, commercial_use_allowed, total_size_bytes and installed make 21;
  // installed_path has no value and is not written.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).size(), 21u);
}

// Covers the outermost record, where error positions can be exact because most of the texts are
// short literals.
TEST(CatalogManifestReadTest, Cases) {
  const std::string model = object(kModelRequired);
  // Lines count from 1 and the column is that of the last character read. The text without video
  // models is 55 characters long and fails at its closing brace, the cut text ends at column 53,
  // and empty text gives column 0. White space may follow the document, but anything else is an
  // error. In the last row the bad model starts after the second newline, so its position is
  // counted in the whole text, not from the start of the model.
  const std::vector<ReadCase> cases = {
      {"empty lists",
       R"({"schema_version":2,"catalog_revision":"r","models":[],"video_models":[]})", ""},
      {"extra top-level key",
       R"({"schema_version":2,"catalog_revision":"r","models":[],"video_models":[],"x":{"y":[]}})",
       ""},
      {"revision twice",
       R"({"schema_version":2,"catalog_revision":"r","catalog_revision":"r","models":[],"video_models":[]})",
       "duplicate field `catalog_revision`"},
      {"no video models", R"({"schema_version":2,"catalog_revision":"r","models":[]})",
       "missing field `video_models` at line 1 column 55"},
      {"no schema version and no models", R"({"catalog_revision":"r","video_models":[]})",
       "missing field `schema_version`"},
      {"trailing white space",
       "{\"schema_version\":2,\"catalog_revision\":\"r\",\"models\":[],\"video_models\":[]} "
       "\t\r\n\r\n",
       ""},
      {"trailing character",
       "{\"schema_version\":2,\"catalog_revision\":\"r\",\"models\":[],\"video_models\":[]}\r\nx",
       "trailing characters at line 2 column 1"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \r\n", "EOF while parsing a value"},
      {"cut short", R"({"schema_version":2,"catalog_revision":"r","models":[)",
       "EOF while parsing a list at line 1 column 53"},
      {"array form", R"([0,"r",[],[]])", ""},
      {"short array form", R"([0,"r",[]])",
       "invalid length 3, expected struct CatalogManifest with 4 elements"},
      {"a model that fails on line 3",
       "{\"schema_version\":2,\"catalog_revision\":\"r\",\"models\":[\n" + model + ",\n" +
           object(kModelRequired, {}, {{"native_scale", "-4"}}) + "\n],\"video_models\":[]}",
       "invalid value: integer `-4`, expected u32 at line 3 column"},
  };
  for (const auto& c : cases) {
    auto read = catalog_manifest_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << error_of(read);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind(), ErrorKind::Json) << c.name;
      EXPECT_THAT(read.error().text(), StartsWith(c.error)) << c.name;
    }
  }
}

// The reader stores the version without judging it: 0 and 99 both read, so a successful read does
// not tell the caller that the version is a supported one.
TEST(CatalogManifestReadTest, SchemaVersionIsKeptAsGiven) {
  for (const char* version : {"0", "99"}) {
    auto read =
        catalog_manifest_from_json(std::string(R"({"schema_version":)") + version +
                                   R"(,"catalog_revision":"r","models":[],"video_models":[]})");
    ASSERT_TRUE(read.has_value()) << version;
    EXPECT_EQ(std::to_string(read->schema_version), version);
  }
}

TEST(CatalogManifestWriteTest, FourKeysInOrder) {
  CatalogManifest manifest{2, "abc", {}, {}};
  // Compares the whole text, so the compact style without spaces is fixed along with the key
  // order, and empty lists must be written as [] and not left out.
  EXPECT_EQ(json::to_json(manifest),
            R"({"schema_version":2,"catalog_revision":"abc","models":[],"video_models":[]})");
}

}  // namespace
}  // namespace brivane
