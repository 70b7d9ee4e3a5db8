/*
 * Describes a set of small structs with `json_record` and checks how they are read and written.
 * Reading is tested along two paths: `from_value` on a value already parsed, whose errors have no
 * position, and `from_json` on text, whose errors end with line and column. The helpers
 * `value_outcome` and `text_outcome` reduce either path to "ok" or the message, so tables of cases
 * can mix record types. Later tests cover the array form, starting values, skipped keys and the
 * exact bytes written, ending with a document that is written, read and written again.
 */
#include "json/record.h"

#include <string>

#include <gtest/gtest.h>

// Records shaped like the program's own: every kind of member, every presence, both forms.
namespace fixture {
namespace json = brivane::json;

// No field of this record has a default, so its array form needs all five elements.
struct ModelFile {
  std::string role;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string download_url;
};
// The order of the `field` calls is the order of the array form, of writing and of the names in
// messages. Four of the members are strings, so swapping two of them here would still compile and
// read arrays, but fill the wrong members.
constexpr auto json_record(json::Tag<ModelFile>) {
  return json::record<ModelFile>("ModelFile", json::field("role", &ModelFile::role),
                                 json::field("filename", &ModelFile::filename),
                                 json::field("size_bytes", &ModelFile::size_bytes),
                                 json::field("sha256", &ModelFile::sha256),
                                 json::field("download_url", &ModelFile::download_url))
      .with_array_form();
}

// Used alone and as an element of `Job::stages`, which shows that errors in a nested record come
// out unchanged.
struct Stage {
  std::string kind;
  std::string model_id;
  std::optional<double> fidelity;
};
// The two settings on `fidelity` act in different directions: `defaulted` lets it be missing when
// read, so `["k","m"]` is a full array form, and `omit_when_absent` leaves the key out when an
// empty optional is written. Without the second it would be written as null, as `Job::quality` is.
constexpr auto json_record(json::Tag<Stage>) {
  return json::record<Stage>(
             "Stage", json::field("kind", &Stage::kind), json::field("model_id", &Stage::model_id),
             json::field("fidelity", &Stage::fidelity).defaulted().omit_when_absent())
      .with_array_form();
}

// The initialisers matter for reading: a member missing from the object keeps the value given
// here, such as "tone_map" for `mode`. Adding a member to the record changes the "12 elements"
// messages and the matcher's numbers in the tests below.
struct Job {
  std::string id;
  std::uint32_t count = 0;
  bool flag = false;
  std::optional<std::uint32_t> quality;
  std::optional<bool> preserve;  // may be null, and the array form must still give it
  double progress = 0;
  std::int64_t created_at = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> pins;
  std::vector<Stage> stages;
  nlohmann::json data;
  std::string mode = "tone_map";
};
// `quality` and `preserve` are both optional, but only `quality` is marked as defaulted. In the
// object form both may be missing and stay empty; the difference shows in the array form, where
// `preserve` has to be given, if only as null. From `progress` on every field has a default, so
// five elements are enough.
constexpr auto json_record(json::Tag<Job>) {
  return json::record<Job>("Job", json::field("id", &Job::id), json::field("count", &Job::count),
                           json::field("flag", &Job::flag),
                           json::field("quality", &Job::quality).defaulted(),
                           json::field("preserve", &Job::preserve),
                           json::field("progress", &Job::progress).defaulted(),
                           json::field("created_at", &Job::created_at).defaulted(),
                           json::field("tags", &Job::tags).defaulted(),
                           json::field("pins", &Job::pins).defaulted(),
                           json::field("stages", &Job::stages).defaulted(),
                           json::field("data", &Job::data).defaulted(),
                           json::field("mode", &Job::mode).defaulted())
      .with_array_form();
}

// The strict record inside a strict record: `Manifest` holds a list of these.
struct Part {
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};
// With `deny_unknown_fields` a key that differs only in case, such as `Size`, is an error that
// lists the known fields. `Job` would skip it.
constexpr auto json_record(json::Tag<Part>) {
  return json::record<Part>("Part", json::field("filename", &Part::filename),
                            json::field("size", &Part::size), json::field("sha256", &Part::sha256))
      .with_array_form()
      .deny_unknown_fields();
}

// Strictness belongs to each record. A stray key in an element of `parts` is refused by `Part`,
// and the message lists the fields of `Part`, not these.
struct Manifest {
  std::uint32_t schema_version = 0;
  std::string format;
  std::vector<Part> parts;
};
// None of the fields has a default, so an empty list of parts must still be written out as `[]`.
constexpr auto json_record(json::Tag<Manifest>) {
  return json::record<Manifest>(
             "Manifest", json::field("schema_version", &Manifest::schema_version),
             json::field("format", &Manifest::format), json::field("parts", &Manifest::parts))
      .with_array_form()
      .deny_unknown_fields();
}

// Absent members keep values that differ from the record's own defaults; no array form.
struct Prefs {
  // These initialisers hold for a `Prefs` made in C++, and so for what a new `Document` writes,
  // but not for one read from JSON.
  std::uint32_t scale = 100;
  bool automatic = true;
};
// Only `automatic` differs from the initialisers. Reading false for a missing key therefore proves
// that the value came from here.
inline Prefs prefs_when_absent() {
  return {.scale = 100, .automatic = false};
}
// The function itself is passed, not its result. Both fields are defaulted, so `{}` is a complete
// text for this record.
constexpr auto json_record(json::Tag<Prefs>) {
  return json::record<Prefs>("Prefs", json::field("scale", &Prefs::scale).defaulted(),
                             json::field("automatic", &Prefs::automatic).defaulted())
      .starting_from(prefs_when_absent);
}

// Neither field has a default, so both keys must be present even when `jobs` is empty.
struct Document {
  Prefs prefs;
  std::vector<Job> jobs;
};
constexpr auto json_record(json::Tag<Document>) {
  return json::record<Document>("Document", json::field("prefs", &Document::prefs),
                                json::field("jobs", &Document::jobs));
}

}  // namespace fixture

namespace brivane::json {
namespace {

using fixture::Document;
using fixture::Job;
using fixture::Manifest;
using fixture::ModelFile;
using fixture::Part;
using fixture::Prefs;
using fixture::Stage;

// Reads straight from text, so syntax errors, shape errors and text after the record all come out
// here with their position. Each instance has the same signature, which lets a table hold it as a
// plain function pointer.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "ok" : r.error().text();
}

// Parses first and reads the record from the value, which no longer knows where in the text
// anything stood. A row whose input isn't valid JSON is a mistake in the table: it is reported and
// gives "unparsable" instead of touching a missing value.
template <class T>
std::string value_outcome(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return "unparsable";
  auto r = from_value<T>(*value);
  return r ? "ok" : r.error().text();
}

// One row: `read` is an instance of one of the two helpers, so it picks both the record type and
// the path. `message` is "ok" where the input must be accepted.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* message;
};

// The messages of a parsed value (a command argument, an engine message): no position.
TEST(RecordFromValue, Messages) {
  // "Invalid type" means the wrong kind and "invalid value" the right kind out of range: for a
  // u32, `-1` is an invalid value but `4.0` an invalid type, though it is whole. 2^64 was already
  // parsed as a float, so for a u64 it is an invalid type, shown with rounded digits. Members
  // present are read before missing ones are looked for, so `{"count":"x"}` reports the string and
  // not the absent `id`. A parsed object holds its keys sorted, so a bad `count` is reported
  // before a bad `id` that was written first.
  const Case cases[] = {
      {"string for record", value_outcome<Job>, R"("x")",
       "invalid type: string \"x\", expected struct Job"},
      {"integer for record", value_outcome<Job>, "5",
       "invalid type: integer `5`, expected struct Job"},
      {"negative for record", value_outcome<Job>, "-5",
       "invalid type: integer `-5`, expected struct Job"},
      {"float for record", value_outcome<Job>, "8.0",
       "invalid type: floating point `8.0`, expected struct Job"},
      {"null for record", value_outcome<Job>, "null", "invalid type: null, expected struct Job"},
      {"boolean for record", value_outcome<Job>, "true",
       "invalid type: boolean `true`, expected struct Job"},
      {"array for record without array form", value_outcome<Prefs>, "[]",
       "invalid type: sequence, expected struct Prefs"},
      {"integer for text", value_outcome<Job>, R"({"id":5,"count":1,"flag":true,"preserve":null})",
       "invalid type: integer `5`, expected a string"},
      {"null for text", value_outcome<Job>, R"({"id":null,"count":1,"flag":true})",
       "invalid type: null, expected a string"},
      {"text for u32", value_outcome<Job>, R"({"id":"a","count":"5","flag":true})",
       "invalid type: string \"5\", expected u32"},
      {"negative u32", value_outcome<Job>, R"({"id":"a","count":-1,"flag":true})",
       "invalid value: integer `-1`, expected u32"},
      {"u32 too large", value_outcome<Job>, R"({"id":"a","count":4294967296,"flag":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 largest", value_outcome<Job>, R"({"id":"a","count":4294967295,"flag":true})", "ok"},
      {"whole float for u32", value_outcome<Job>, R"({"id":"a","count":4.0,"flag":true})",
       "invalid type: floating point `4.0`, expected u32"},
      {"exponent for u32", value_outcome<Job>, R"({"id":"a","count":1e2,"flag":true})",
       "invalid type: floating point `100.0`, expected u32"},
      {"fraction for u32", value_outcome<Job>, R"({"id":"a","count":1.5,"flag":true})",
       "invalid type: floating point `1.5`, expected u32"},
      {"integer for boolean", value_outcome<Job>, R"({"id":"a","count":1,"flag":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"text for list", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"number in list of texts", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"tags":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {"list for map", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"pins":[]})",
       "invalid type: sequence, expected a map"},
      {"number in map of texts", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"pins":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {"map for list", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"stages":{}})",
       "invalid type: map, expected a sequence"},
      {"number as nested record", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"stages":[5]})",
       "invalid type: integer `5`, expected struct Stage"},
      {"nested record fails whole", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"stages":[{"kind":"k"}]})", "missing field `model_id`"},
      {"text for f64", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"progress":"x"})",
       "invalid type: string \"x\", expected f64"},
      {"integer for f64", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"progress":1})",
       "ok"},
      {"i64 too large", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"float for i64", value_outcome<Job>, R"({"id":"a","count":1,"flag":true,"created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"null for optional", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"quality":null})", "ok"},
      {"negative for optional u32", value_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"quality":-3})",
       "invalid value: integer `-3`, expected u32"},
      {"u64 largest", value_outcome<ModelFile>, R"(["r","f",18446744073709551615,"s","u"])", "ok"},
      {"u64 beyond 64 bits", value_outcome<ModelFile>, R"(["r","f",18446744073709551616,"s","u"])",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"escapes in found text", value_outcome<Job>,
       R"({"id":"a","count":"q\"b\\c\nd\u0001\u00e9","flag":true})",
       "invalid type: string \"q\\\"b\\\\c\\nd\\u{1}\xC3\xA9\", expected u32"},
      {"empty object", value_outcome<Job>, "{}", "missing field `id`"},
      {"first missing in declaration order", value_outcome<Job>, R"({"id":"a","flag":true})",
       "missing field `count`"},
      {"key of another case", value_outcome<Job>, R"({"ID":"a","count":1,"flag":true})",
       "missing field `id`"},
      {"type error beats missing field", value_outcome<Job>, R"({"count":"x"})",
       "invalid type: string \"x\", expected u32"},
      {"first wrong key in byte order", value_outcome<Job>, R"({"id":5,"count":"x","flag":true})",
       "invalid type: string \"x\", expected u32"},
      {"unknown key refused", value_outcome<Manifest>,
       R"({"schema_version":1,"format":"f","parts":[],"extra":0})",
       "unknown field `extra`, expected one of `schema_version`, `format`, `parts`"},
      {"unknown key in element refused", value_outcome<Manifest>,
       R"({"schema_version":1,"format":"f","parts":[{"filename":"a","size":1,"sha256":"s","x":1}]})",
       "unknown field `x`, expected one of `filename`, `size`, `sha256`"},
  };
  // The comparison is for the whole message; each row is run even after one has failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;
}

// The same families read from text carry the position of the failure.
TEST(RecordFromText, MessagesCarryPositions) {
  // A bad scalar is reported at its last byte: in `{"id":"a","count":-1}` the `1` is column 20. A
  // missing field is reported at the closing brace, and an unknown or repeated key at its closing
  // quote, before its value is read. That is why `{"id":"a","id":}` is a duplicate and not a
  // syntax error. A field given as null counts as seen, so an empty optional can't serve as the
  // sign that it was absent. Repeats are tested here only, since `parse` keeps just the last value
  // of a key.
  const Case cases[] = {
      {"string for record", text_outcome<Job>, R"("x")",
       "invalid type: string \"x\", expected struct Job at line 1 column 3"},
      {"empty text", text_outcome<Job>, "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", text_outcome<Job>, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"text after record", text_outcome<Stage>, R"({"kind":"k","model_id":"m"} x)",
       "trailing characters at line 1 column 29"},
      {"array for record without array form", text_outcome<Prefs>, "[1]",
       "invalid type: sequence, expected struct Prefs at line 1 column 1"},
      {"negative u32", text_outcome<Job>, R"({"id":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"whole float for u32", text_outcome<Job>, R"({"id":"a","count":256.0})",
       "invalid type: floating point `256.0`, expected u32 at line 1 column 23"},
      {"u32 too large", text_outcome<Job>, R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"list for u32", text_outcome<Job>, R"({"id":"a","count":[1]})",
       "invalid type: sequence, expected u32 at line 1 column 18"},
      {"null for text", text_outcome<Job>, R"({"id":null})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"bad literal for boolean", text_outcome<Job>, R"({"flag":tru})",
       "expected ident at line 1 column 12"},
      {"missing field after the object", text_outcome<Job>, R"({"id":"a","flag":true})",
       "missing field `count` at line 1 column 22"},
      {"missing field in nested record", text_outcome<Job>,
       "{\"id\":\"a\",\"count\":1,\"flag\":true,\n\"stages\":[{\"kind\":\"k\"}]}",
       "missing field `model_id` at line 2 column 22"},
      {"type error beats missing field", text_outcome<Job>, R"({"count":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 12"},
      {"duplicate before its value", text_outcome<Job>, R"({"id":"a","id":5})",
       "duplicate field `id` at line 1 column 14"},
      {"duplicate after null", text_outcome<Job>, R"({"preserve":null,"preserve":"bad"})",
       "duplicate field `preserve` at line 1 column 27"},
      {"duplicate before a syntax error", text_outcome<Job>, R"({"id":"a","id":})",
       "duplicate field `id` at line 1 column 14"},
      {"unknown key refused", text_outcome<Part>, R"({"filename":"a","Size":1})",
       "unknown field `Size`, expected one of `filename`, `size`, `sha256` at line 1 column 22"},
      {"short array", text_outcome<ModelFile>, R"(["r","f",1,"s"])",
       "invalid length 4, expected struct ModelFile with 5 elements at line 1 column 15"},
      {"long array", text_outcome<Stage>, R"(["k","m",0.5,1])",
       "trailing characters at line 1 column 14"},
      {"long array ending in comma", text_outcome<Stage>, R"(["k","m",0.5,])",
       "trailing comma at line 1 column 14"},
      {"repeated key in map keeps last", text_outcome<Job>,
       R"({"id":"a","count":1,"flag":true,"preserve":null,"pins":{"a":"1","a":"2"}})", "ok"},
      {"list error inside element", text_outcome<Manifest>,
       R"({"schema_version":1,"format":"f","parts":[["a",1,"s"],["b",-1,"s"]]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 61"},
  };
  // The rows with "ok" matter as much as the errors: a repeated key is refused among a record's
  // fields but accepted inside the map `pins`.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;
}

// The array form: element k is field k; an array that ends early fails at the first field from
// there on that has no default, a longer one fails.
TEST(RecordArrayForm, ShortAndLong) {
  // In `["k"]` the first missing element is number 1, `model_id`, which has no default, so the
  // length named is 1. With `["k","m"]` only `fidelity` is missing and the read succeeds. Elements
  // are read before the excess is noticed, so `["k",5,0.5,1]` complains about the 5. The surplus
  // element has another message on each path: a length error from a value, "trailing characters"
  // from text.
  const Case cases[] = {
      {"empty array", value_outcome<Job>, "[]",
       "invalid length 0, expected struct Job with 12 elements"},
      // `quality` has a default, `preserve` has none: the length error names position 4.
      {"ends before an optional field", value_outcome<Job>, R"(["a",1,true])",
       "invalid length 4, expected struct Job with 12 elements"},
      {"ends after the last undefaulted field", value_outcome<Job>, R"(["a",1,true,null,null])",
       "ok"},
      {"one too many", value_outcome<Stage>, R"(["k","m",0.5,1])",
       "invalid length 4, expected fewer elements in array"},
      {"too many with a bad element", value_outcome<Stage>, R"(["k",5,0.5,1])",
       "invalid type: integer `5`, expected a string"},
      {"short from text", text_outcome<Job>, R"(["a",1,true])",
       "invalid length 4, expected struct Job with 12 elements at line 1 column 12"},
      {"stage of one value", value_outcome<Stage>, R"(["k"])",
       "invalid length 1, expected struct Stage with 3 elements"},
      {"stage of two values", value_outcome<Stage>, R"(["k","m"])", "ok"},
      {"model file of four", value_outcome<ModelFile>, R"(["r","f",1,"s"])",
       "invalid length 4, expected struct ModelFile with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;

  // All twelve elements are given, one for each field of `Job`. The stage inside is an array too,
  // and it leaves out its last field, so the array form and its defaults are shown to work when
  // nested.
  auto job = from_json<Job>(R"(["a", 7, true, 90, null, 0.5, -3, ["t"], {"k":"v"}, [["s","m"]],
                                {"z":1}, "preserve"])");
  // Stops here on failure, because the lines below read through the result.
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->id, "a");
  EXPECT_EQ(job->quality, 90u);
  // The null fills the place of `preserve`; without it each later value would land one field too
  // early.
  EXPECT_EQ(job->preserve, std::nullopt);
  EXPECT_EQ(job->created_at, -3);
  EXPECT_EQ(job->stages.at(0).model_id, "m");
  EXPECT_EQ(job->data, nlohmann::json::parse(R"({"z":1})"));
  // The last element replaces the initial "tone_map", which shows that the array was read to its
  // end.
  EXPECT_EQ(job->mode, "preserve");
}

TEST(RecordReading, AbsentFieldsKeepTheirStartingValues) {
  // The keys are out of declaration order, which the object form allows. `preserve` has no default
  // and is missing, yet the read succeeds and leaves it empty.
  auto job = from_json<Job>(R"({"count":2,"id":"x","flag":false})");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->quality, std::nullopt);
  EXPECT_EQ(job->preserve, std::nullopt);
  EXPECT_EQ(job->mode, "tone_map");
  // A JSON member that was never given is null, not an empty object.
  EXPECT_TRUE(job->data.is_null());

  // The starting record, not the type's defaults: `automatic` is false when absent.
  for (auto text : {"{}", R"({"scale":125})"}) {
    // One text gives no key and the other gives only `scale`, so the starting value must hold
    // whether or not another field was read.
    auto prefs = from_json<Prefs>(text);
    ASSERT_TRUE(prefs.has_value());
    EXPECT_FALSE(prefs->automatic) << text;
  }
  // A nested record starts afresh, not from its parent's member.
  auto doc = from_json<Document>(R"({"prefs":{"scale":110},"jobs":[]})");
  ASSERT_TRUE(doc.has_value());
  // The `prefs` member of a new `Document` has `automatic` set to true. False here shows that the
  // nested read didn't simply fill in that member.
  EXPECT_FALSE(doc->prefs.automatic);
  // The value given in the text still wins over the starting record's 100.
  EXPECT_EQ(doc->prefs.scale, 110u);
}

TEST(RecordReading, UnknownKeysAreSkippedWhateverTheyHold) {
  // A thousand levels is far beyond the 127 that `parse` accepts, so a skipped value must not be
  // held to that limit.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // `Flag` holds a string where `flag` needs a boolean. If keys were matched without regard to
  // case, this text would fail with a type error. The real fields stand between the unknown ones,
  // so reading has to resume correctly after each skip.
  std::string text = R"({"junk":{"a":[1,{"b":null}],"c":"\u00e9"},"id":"a","deep":)" + deep +
                     R"(,"count":1,"Flag":"x","flag":false})";
  auto job = from_json<Job>(text);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->id, "a");
  // Skipped values are still checked.
  EXPECT_EQ(text_outcome<Job>(R"({"junk":[1,],"id":"a"})"), "trailing comma at line 1 column 12");
}

TEST(RecordReading, KeysAreComparedAfterDecodingEscapes) {
  auto stage = from_json<Stage>(R"({"\u006bind":"k","model_id":"m"})");
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(stage->kind, "k");
}

// A match gives the field's index, 0 to 11 for `Job`. No match gives the field count, 12, so
// callers must compare with `field_count` before using the result as an index.
TEST(RecordReading, FieldMatcherFollowsDeclarationOrder) {
  EXPECT_EQ(field_count<Job>, 12u);
  EXPECT_EQ(match_field<Job>("id"), 0u);
  EXPECT_EQ(match_field<Job>("mode"), 11u);
  EXPECT_EQ(match_field<Job>("Mode"), 12u);
  // The whole key has to match: a trailing space is enough to make it another name.
  EXPECT_EQ(match_field<Job>("mode "), 12u);
}

// Column 2 is the closing brace, the first place where `id` is known to be missing. The error has
// the same kind as a syntax error, so both get the same prefix.
TEST(RecordReading, ErrorsWrapAsJsonAppErrors) {
  auto r = from_json<Job>("{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  EXPECT_EQ(format_app_error(r.error()), "invalid JSON: missing field `id` at line 1 column 2");
}

// `from_value` also takes types that have no `json_record`, such as `bool` and a vector of
// strings. The same value is read twice, each time failing with the expectation of the type asked
// for.
TEST(RecordReading, ScalarsAloneUseTheSameMessages) {
  auto value = parse(R"("yes")");
  auto flag = from_value<bool>(*value);
  ASSERT_FALSE(flag.has_value());
  EXPECT_EQ(flag.error().text(), "invalid type: string \"yes\", expected a boolean");
  auto list = from_value<std::vector<std::string>>(*value);
  EXPECT_EQ(list.error().text(), "invalid type: string \"yes\", expected a sequence");
}

// Values are chosen so that order shows: `tags` keeps the order given, "b" before "a", while
// `pins` and the object in `data` come out sorted by key.
TEST(RecordWriting, FieldsInDeclarationOrder) {
  Job job;
  job.id = "j\"1";
  job.count = 3;
  job.flag = true;
  job.quality = 90;
  // Assigned from an integer, but the member is a double and is written as `100.0`, so a reader
  // can tell that it is a float.
  job.progress = 100;
  job.created_at = -5;
  job.tags = {"b", "a"};
  job.pins = {{"video/photo/quick", "x"}, {"upscale/photo/best", "y"}};
  // The first stage has no `fidelity` and its key is left out, whereas the empty `preserve` of the
  // job is written as null. Only a field marked `omit_when_absent` is dropped.
  job.stages = {{"upscale", "m", std::nullopt}, {"face_restore", "f", 0.7}};
  job.data = nlohmann::json::parse(R"({"z":[1,-1,2.5],"a":{"d":null,"c":true}})");
  EXPECT_EQ(
      to_json(job),
      R"({"id":"j\"1","count":3,"flag":true,"quality":90,"preserve":null,"progress":100.0,)"
      R"("created_at":-5,"tags":["b","a"],"pins":{"upscale/photo/best":"y","video/photo/quick":"x"},)"
      R"("stages":[{"kind":"upscale","model_id":"m"},{"kind":"face_restore","model_id":"f","fidelity":0.7}],)"
      R"("data":{"a":{"c":true,"d":null},"z":[1,-1,2.5]},"mode":"tone_map"})");

  Stage stage{"k", "m", std::nullopt};
  EXPECT_EQ(to_json(stage, Style::Indented), "{\n  \"kind\": \"k\",\n  \"model_id\": \"m\"\n}");
  // JSON has no form for NaN, so null is written. The key stays, because the optional does hold a
  // value; reading that text back would give an empty optional instead.
  stage.fidelity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(stage), R"({"kind":"k","model_id":"m","fidelity":null})");
}

// `prefs` is left as constructed, so `automatic` is written as true, not as the false that reading
// starts from.
TEST(RecordWriting, IndentedDocumentLayout) {
  Document doc;
  Job& job = doc.jobs.emplace_back();
  job.id = "a";
  job.count = 1;
  job.stages = {{"upscale", "m", 1.0}};
  // The raw literal is compared byte for byte: two spaces a level, no line feed at the end. Empty
  // lists and maps stay on one line as `[]` and `{}`.
  const std::string expected = R"({
  "prefs": {
    "scale": 100,
    "automatic": true
  },
  "jobs": [
    {
      "id": "a",
      "count": 1,
      "flag": false,
      "quality": null,
      "preserve": null,
      "progress": 0.0,
      "created_at": 0,
      "tags": [],
      "pins": {},
      "stages": [
        {
          "kind": "upscale",
          "model_id": "m",
          "fidelity": 1.0
        }
      ],
      "data": null,
      "mode": "tone_map"
    }
  ]
})";
  // The text is kept in a variable because it is both compared and read back.
  std::string text = to_json(doc, Style::Indented);
  EXPECT_EQ(text, expected);
  // Written, read and written again: the same bytes.
  auto back = from_json<Document>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Comparing the written forms checks each member without needing an equality operator for the
  // records. It also shows that `automatic`, given as true in the text, replaces the starting
  // false.
  EXPECT_EQ(to_json(*back, Style::Indented), expected);
  // The compact form is compared with that of the first document, so the round trip doesn't depend
  // on the style.
  EXPECT_EQ(to_json(*back), to_json(doc));
}

}  // namespace
}  // namespace brivane::json
