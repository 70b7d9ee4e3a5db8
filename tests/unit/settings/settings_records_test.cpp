/*
 * Checks how the interface settings, recipes and recipe stages are written as JSON and read back
 * from three kinds of input: a parsed value, a positional array and raw text. Small helpers take
 * written text apart in order, so tests can compare key order with the field matchers and build
 * the positional form from a record. The case tables feed one input to both the parsed and the
 * text reader and require equal records or matching refusals. Field counts, 41 for the settings
 * and 28 for a recipe, recur across the tests and must change together with the records.
 */
#include "settings/settings_records.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace brivane {
namespace {

// A function that returns a value cannot use ASSERT, so bad test input is reported with EXPECT and
// then replaced by JSON null. The caller goes on, and further failures in the same test may only
// be a consequence.
nlohmann::json parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nullptr);
}

// The members of a written object in the order they were written.
std::vector<std::pair<std::string, nlohmann::json>> members_in_order(const std::string& text) {
  // A list of pairs is used because nlohmann::json sorts object keys and would lose the written
  // order, which is the very thing these tests examine.
  std::vector<std::pair<std::string, nlohmann::json>> members;
  json::Reader r(text);
  bool first = true;
  EXPECT_EQ(r.peek(), '{');
  EXPECT_TRUE(r.enter());
  std::string_view key;
  // The reader must be driven in this order: next_key, then colon, then read_value. The loop ends
  // on the closing bracket but also on a malformed object, so a short result can mean broken
  // output; the callers check the number of members.
  while (r.next_key(first, key) == json::Reader::Step::Item) {
    // The key is copied into a string because the view belongs to the reader, which moves on. The
    // reference into the vector is used only within this round, before the next emplace_back can
    // move the elements.
    auto& [name, value] = members.emplace_back(std::string(key), nullptr);
    EXPECT_TRUE(r.colon() && r.read_value(value)) << name;
  }
  return members;
}

std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  for (auto& [key, _] : members_in_order(text)) keys.push_back(key);
  return keys;
}

// The record's positional form: its written values in declaration order.
template <class T>
nlohmann::json positional(const T& record) {
  // Works because the records write absent values too, as null or empty. If a field were left out
  // when empty, the values after it would shift by one position and the array would no longer
  // match the declaration order.
  nlohmann::json values = nlohmann::json::array();
  for (auto& [_, value] : members_in_order(json::to_json(record))) values.push_back(value);
  return values;
}

UiSettings read_as_missing() {
  return ui_settings_missing_key_values();
}

// One reader case: the same input is read as a parsed value (whose message the user sees) and
// as text (whose message is never shown, but must fail or succeed alike).
struct ReadCase {
  const char* name;
  std::string input;
  std::string error;  // empty: reads
  // Text is read in document order, a parsed object in byte order of its keys; where they
  // differ this is the text form's message.
  std::string text_error = "";
};

TEST(UiSettingsRecord, DefaultsAndWrittenForm) {
  const UiSettings d = default_ui_settings();
  EXPECT_TRUE(d.automatic_video_format);
  EXPECT_EQ(d.video_codec, default_auto_choice());
  EXPECT_EQ(d.video_hdr_mode, default_video_hdr_mode());
  EXPECT_EQ(default_auto_choice(), "auto");
  EXPECT_EQ(default_video_hdr_mode(), "tone_map");

  const std::string text = json::to_json(d);
  const auto keys = keys_in_order(text);
  // The same 41 is the matcher's answer for an unknown key and the length limit of the positional
  // form, so a new field means changing those tests as well.
  ASSERT_EQ(keys.size(), 41u);
  EXPECT_EQ(keys.front(), "interface_scale");
  EXPECT_EQ(keys.back(), "edit_seed");
  // Ties the matcher to the writer: the key written at position i must be matched to index i. A
  // field inserted in one of them but not in the other breaks this from that position onwards.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(match_ui_settings_field(keys[i]), i);
  EXPECT_TRUE(text.starts_with(R"({"interface_scale":100,"batch_mode":false,"task":"",)"));
  EXPECT_TRUE(text.ends_with(R"("edit_max_dimension":512,"edit_steps":40,"edit_seed":42})"));
  EXPECT_NE(text.find(R"("automatic_video_format":true,)"), std::string::npos);
  EXPECT_NE(text.find(R"("fixes":[],"preset_pins":{},)"), std::string::npos);
}

// Unknown names yield 41, one past the last index of 40. The near misses cover upper case, camel
// case, a trailing space, the empty name and a hyphen, none of which may be accepted as a field.
TEST(UiSettingsRecord, FieldMatcherIsExact) {
  for (const char* other : {"Task", "outputScale", "task ", "", "interface-scale"})
    EXPECT_EQ(match_ui_settings_field(other), 41u) << other;
  EXPECT_EQ(match_ui_settings_field("automatic_video_format"), 21u);
}

// Feeds each input to both readers. On success the two records must be equal; on refusal the
// parsed form must give the exact message, and the text form must begin with it.
TEST(UiSettingsRecord, ReadersAgreeAndWordTheirRefusals) {
  // The u32 limit is tested on both sides: 4294967295 reads and 4294967296 is refused. A number
  // written with a fraction or exponent is floating point even when it is whole, so 1e2 is
  // reported as 100.0. For {"task":5,"halo":"x"} the parsed form reaches halo first and the text
  // form reaches task first, hence two messages.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"unknown and miscased keys", R"({"Task":"x","outputScale":2,"extra":{"a":[1,{"b":null}]}})",
       ""},
      {"largest u32", R"({"tile_size":4294967295})", ""},
      {"negative", R"({"tile_size":-1})", "invalid value: integer `-1`, expected u32"},
      {"too large", R"({"tile_size":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fraction", R"({"tile_size":256.0})", "invalid type: floating point `256.0`, expected u32"},
      {"exponent", R"({"interface_scale":1e2})",
       "invalid type: floating point `100.0`, expected u32"},
      {"number as text", R"({"tile_size":"256"})", "invalid type: string \"256\", expected u32"},
      {"null text", R"({"output_directory":null})", "invalid type: null, expected a string"},
      {"integer flag", R"({"batch_mode":1})", "invalid type: integer `1`, expected a boolean"},
      {"first wrong key in byte order", R"({"task":5,"halo":"x"})",
       "invalid type: string \"x\", expected u32", "invalid type: integer `5`, expected a string"},
      {"fixes not a list", R"({"fixes":"jpeg"})",
       "invalid type: string \"jpeg\", expected a sequence"},
      {"fixes holding a number", R"({"fixes":["jpeg",1]})",
       "invalid type: integer `1`, expected a string"},
      {"pins as a list", R"({"preset_pins":[]})", "invalid type: sequence, expected a map"},
      {"pin value not text", R"({"preset_pins":{"a":true}})",
       "invalid type: boolean `true`, expected a string"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct UiSettings"},
      {"null", "null", "invalid type: null, expected struct UiSettings"},
      {"a number", "7", "invalid type: integer `7`, expected struct UiSettings"},
      {"array with a wrong element", R"([100,false,3])",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_value = ui_settings_from_value(parse(c.input));
    auto from_text = ui_settings_from_json(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
      ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
      EXPECT_EQ(*from_value, *from_text);
    } else {
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().kind(), ErrorKind::Json);
      EXPECT_EQ(from_value.error().text(), c.error);
      ASSERT_FALSE(from_text.has_value());
      // The text reader says the same and adds where.
      const std::string& text_error = c.text_error.empty() ? c.error : c.text_error;
      // Compares the beginning only, because the text reader appends the position of the problem
      // to the message.
      EXPECT_TRUE(from_text.error().text().starts_with(text_error)) << from_text.error().text();
    }
  }
}

// A missing key and an untouched default agree for all fields but one. The automatic_video_format
// default is true, yet its absence reads as false, which marks stored settings as written before
// the flag existed and lets the codec migration run on them.
TEST(UiSettingsRecord, MissingKeysTakeDefaultsExceptTheMigrationFlag) {
  UiSettings expected = default_ui_settings();
  expected.automatic_video_format = false;
  EXPECT_EQ(read_as_missing(), expected);
  EXPECT_EQ(ui_settings_from_value(parse("{}")).value(), expected);
  EXPECT_EQ(ui_settings_from_array(parse("[]")).value(), expected);
  EXPECT_EQ(ui_settings_from_value(parse(R"({"Task":"x","extra":[{}]})")).value(), expected);

  // Three elements set the first three fields; the other 38 take their missing-key values.
  UiSettings three = expected;
  // The first three positions are interface_scale, batch_mode and task, in declaration order. The
  // flag keeps its missing-key value of false here, since a short array leaves it out as well.
  three.interface_scale = 110;
  three.batch_mode = true;
  three.task = "video";
  EXPECT_EQ(ui_settings_from_array(parse(R"([110,true,"video"])")).value(), three);
  EXPECT_EQ(ui_settings_from_json(R"([110,true,"video"])").value(), three);
}

// An array of exactly 41 values gives back the defaults, including the true flag because it is now
// present. One more value makes 42, and the record is refused as a whole instead of ignoring the
// surplus.
TEST(UiSettingsRecord, ArrayLongerThanTheRecordFails) {
  nlohmann::json full = positional(default_ui_settings());
  ASSERT_EQ(full.size(), 41u);
  EXPECT_EQ(ui_settings_from_array(full).value(), default_ui_settings());
  full.push_back(1);
  auto refused = ui_settings_from_array(full);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid length 42, expected fewer elements in array");
  EXPECT_FALSE(ui_settings_from_json(full.dump()).has_value());
}

// Three kinds of repetition are treated differently. A repeated field is refused even when both
// values are equal, a repeated key inside the pins map takes the later value, and repeated list
// entries are kept.
TEST(UiSettingsRecord, TextFormRefusesRepeatsButMapsKeepTheLastValue) {
  auto repeated = ui_settings_from_json(R"({"task":"upscale","task":"upscale"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().text().starts_with("duplicate field `task`"))
      << repeated.error().text();

  // Key "a" occurs first with "1" and last with "3"; the map ends up with "3" and still has "b"
  // from between them.
  auto pins = ui_settings_from_json(R"({"preset_pins":{"a":"1","b":"2","a":"3"}})");
  ASSERT_TRUE(pins.has_value());
  EXPECT_EQ(pins->preset_pins, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  auto fixes = ui_settings_from_json(R"({"fixes":["jpeg","jpeg"],"task":"photo"})");
  ASSERT_TRUE(fixes.has_value());
  EXPECT_EQ(fixes->fixes, (std::vector<std::string>{"jpeg", "jpeg"}));
  EXPECT_EQ(fixes->task, "photo");
}

TEST(UiSettingsRecord, PinsAreWrittenInByteOrder) {
  // The pins are inserted in an order that is not sorted, so the expected text can come only from
  // sorting. A stable order keeps the file the same for the same settings.
  UiSettings s = default_ui_settings();
  s.preset_pins["video/photo/quick"] = "b";
  s.preset_pins["upscale/photo/best"] = "a";
  s.preset_pins["Zed"] = "c";  // upper case sorts before lower case
  EXPECT_NE(json::to_json(s).find(
                R"("preset_pins":{"Zed":"c","upscale/photo/best":"a","video/photo/quick":"b"})"),
            std::string::npos);
}

// The nine members a recipe must have, without the surrounding brackets so that recipe_with can
// append more members to them.
const char* kRequired =
    R"("id":"r1","name":"Sharp","task":"upscale","model_id":"m","output_scale":4,)"
    R"("tile_size":256,"halo":32,"precision":"fp32","safe_memory":false)";

// Adds the separating comma only when something follows, since a trailing comma would be invalid
// JSON. Passing a member that kRequired already holds produces a repeated key, which a later test
// uses on purpose.
std::string recipe_with(const std::string& more) {
  return std::string("{") + kRequired + (more.empty() ? "" : "," + more) + "}";
}

TEST(RecipeRecord, RequiredFieldsAloneReadWithAbsentValues) {
  auto r = recipe_from_object(parse(recipe_with("")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Recipe expected;
  expected.id = "r1";
  expected.name = "Sharp";
  expected.task = "upscale";
  expected.model_id = "m";
  expected.output_scale = 4;
  expected.tile_size = 256;
  expected.halo = 32;
  expected.precision = "fp32";
  EXPECT_EQ(*r, expected);
  // These values are spelled out because the comparison above uses a default Recipe, whose own
  // defaults could change without that check noticing.
  EXPECT_EQ(r->video_hdr_mode, "tone_map");
  EXPECT_TRUE(r->video_low_memory);
  EXPECT_EQ(r->video_target_resolution, 0u);
  EXPECT_FALSE(r->jpeg_quality.has_value());

  const std::string written = json::to_json(*r);
  // All 28 fields are written although nine were given: absent optionals appear as null, texts as
  // empty and lists as []. The positional form relies on this.
  EXPECT_EQ(keys_in_order(written).size(), 28u);
  EXPECT_NE(written.find(R"("output_format":"","preserve_metadata":null,"jpeg_quality":null,)"),
            std::string::npos);
  EXPECT_NE(written.find(R"("video_crf":null,"enable_face_model":null,"face_fidelity":null,)"
                         R"("stages":[],"quality":"","content":"","fixes":[]})"),
            std::string::npos);

  // The positional form with exactly the nine required values reads the same.
  auto positional =
      recipe_from_array(parse(R"(["r1","Sharp","upscale","m",4,256,32,"fp32",false])"));
  // Nine values fill the fields up to safe_memory, the last required one; the other 19 are treated
  // like missing keys.
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  EXPECT_EQ(*positional, expected);
  // The indices run from 0 for id to 27 for fixes, and 28 is the answer for a name that is not a
  // field, here one that differs only in case.
  EXPECT_EQ(match_recipe_field("id"), 0u);
  EXPECT_EQ(match_recipe_field("fixes"), 27u);
  EXPECT_EQ(match_recipe_field("Name"), 28u);
}

TEST(RecipeRecord, ReadersAgreeAndWordTheirRefusals) {
  // Null is accepted for an optional number such as jpeg_quality, but not for a flag, text or list
  // that merely has a default. Missing members are reported in declaration order, so an input with
  // id and task but no name is refused for name. A stage array may stop after kind and model_id,
  // since fidelity is optional, yet the message for a shorter one still speaks of 3 elements;
  // likewise 8 recipe values are too few, although the text names 28.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", "missing field `id`"},
      {"first missing in declaration order", R"({"id":"r","task":"upscale"})",
       "missing field `name`"},
      {"null optional", recipe_with(R"("jpeg_quality":null)"), ""},
      {"unknown member holding anything", recipe_with(R"("notes":{"a":[1,2,{}]})"), ""},
      {"null flag", recipe_with(R"("video_low_memory":null)"),
       "invalid type: null, expected a boolean"},
      {"null text", recipe_with(R"("video_codec":null)"), "invalid type: null, expected a string"},
      {"null stages", recipe_with(R"("stages":null)"), "invalid type: null, expected a sequence"},
      {"null fixes", recipe_with(R"("fixes":null)"), "invalid type: null, expected a sequence"},
      {"largest u32",
       R"({"id":"r","name":"n","task":"upscale","model_id":"m","output_scale":4294967295,)"
       R"("tile_size":256,"halo":32,"precision":"fp32","safe_memory":false})",
       ""},
      {"u32 too large", recipe_with(R"("jpeg_quality":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", recipe_with(R"("video_crf":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {"whole fraction", recipe_with(R"("face_fidelity":4.0)"),
       "invalid type: floating point `4.0`, expected u32"},
      {"exponent", recipe_with(R"("deflicker_window":4e0)"),
       "invalid type: floating point `4.0`, expected u32"},
      {"stage without kind and model", recipe_with(R"("stages":[{"fidelity":0.5}])"),
       "missing field `kind`"},
      {"stage as text", recipe_with(R"("stages":["upscale"])"),
       "invalid type: string \"upscale\", expected struct RecipeStage"},
      {"empty stage array", recipe_with(R"("stages":[[]])"),
       "invalid length 0, expected struct RecipeStage with 3 elements"},
      {"one-element stage array", recipe_with(R"("stages":[["upscale"]])"),
       "invalid length 1, expected struct RecipeStage with 3 elements"},
      {"two-element stage array", recipe_with(R"("stages":[["upscale","m"]])"), ""},
      {"fidelity as text", recipe_with(R"("stages":[{"kind":"k","model_id":"m","fidelity":"1"}])"),
       "invalid type: string \"1\", expected f64"},
      {"eight positional values", R"(["r","n","upscale","m",4,256,32,"fp32"])",
       "invalid length 8, expected struct Recipe with 28 elements"},
      {"five positional values", R"(["r","n","upscale","m",4])",
       "invalid length 5, expected struct Recipe with 28 elements"},
      {"a string", R"("r")", "invalid type: string \"r\", expected struct Recipe"},
      {"a number", "1.5", "invalid type: floating point `1.5`, expected struct Recipe"},
      {"a boolean", "false", "invalid type: boolean `false`, expected struct Recipe"},
      {"null", "null", "invalid type: null, expected struct Recipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_value = recipe_from_object(parse(c.input));
    auto from_text = recipe_from_json(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
      ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
      EXPECT_EQ(*from_value, *from_text);
    } else {
      ASSERT_FALSE(from_value.has_value());
      EXPECT_EQ(from_value.error().text(), c.error);
      ASSERT_FALSE(from_text.has_value());
      // No case here sets text_error, so one message has to fit both readers up to the position
      // that the text form adds.
      EXPECT_TRUE(from_text.error().text().starts_with(c.error)) << from_text.error().text();
    }
  }
}

// Fidelity is a floating-point number that also accepts an integer: 1 reads as 1.0 and is written
// back as 1.0. An absent and a null fidelity both read as no value, and the writer then omits the
// member, unlike the optional fields of a recipe, which are written as null.
TEST(RecipeRecord, StagesInEveryFormAndTheirFidelity) {
  auto r = recipe_from_json(recipe_with(
      R"("stages":[{"kind":"upscale","model_id":"m"},{"kind":"face_restore","model_id":"f",)"
      R"("fidelity":1},{"kind":"restore","model_id":"x","fidelity":null}])"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->stages.size(), 3u);
  EXPECT_FALSE(r->stages[0].fidelity.has_value());
  EXPECT_EQ(r->stages[1].fidelity, 1.0);
  EXPECT_FALSE(r->stages[2].fidelity.has_value());
  EXPECT_NE(json::to_json(*r).find(R"("stages":[{"kind":"upscale","model_id":"m"},)"
                                   R"({"kind":"face_restore","model_id":"f","fidelity":1.0},)"
                                   R"({"kind":"restore","model_id":"x"}])"),
            std::string::npos);

  // The array form takes kind, model_id and fidelity by position, while the object form accepts
  // its members in any order. Four elements are one too many in both the parsed and the text
  // reader.
  EXPECT_EQ(recipe_stage_from_array(parse(R"(["upscale","m",0.25])")).value(),
            (RecipeStage{"upscale", "m", 0.25}));
  EXPECT_EQ(recipe_stage_from_object(parse(R"({"model_id":"m","kind":"video"})")).value(),
            (RecipeStage{"video", "m", std::nullopt}));
  EXPECT_EQ(recipe_stage_from_array(parse(R"(["a","b",1,2])")).error().text(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(recipe_stage_from_object(parse("7")).error().text(),
            "invalid type: integer `7`, expected struct RecipeStage");
  EXPECT_FALSE(recipe_stage_from_json(R"(["a","b",1,2])").has_value());

  // A stored value that is not finite is written as null rather than as invalid JSON.
  RecipeStage odd{"face_restore", "f", std::numeric_limits<double>::quiet_NaN()};
  // The comparison is on the text because NaN is not equal to itself. The member is present with
  // null, which sets it apart from a stage without fidelity, where the member is left out; on
  // reading, both give no value.
  EXPECT_EQ(json::to_json(odd), R"({"kind":"face_restore","model_id":"f","fidelity":null})");
}

TEST(RecipeRecord, LongArraysAndRepeatedMembers) {
  // Only id is set, so the array consists mostly of empty texts, zeros and nulls. Reading it back
  // to an equal record shows that null in an optional position means absent, just as in the object
  // form.
  Recipe r;
  r.id = "r";
  nlohmann::json full = positional(r);
  ASSERT_EQ(full.size(), 28u);
  EXPECT_EQ(recipe_from_array(full).value(), r);
  full.push_back("more");
  EXPECT_EQ(recipe_from_array(full).error().text(),
            "invalid length 29, expected fewer elements in array");
  EXPECT_FALSE(recipe_from_json(full.dump()).has_value());

  // kRequired already holds a name, so this member is its second occurrence. The later value must
  // not quietly replace the first.
  auto repeated = recipe_from_json(recipe_with(R"("name":"Again")"));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().text().starts_with("duplicate field `name`"));
}

TEST(RecipeRecord, WrittenFormReadsBackTheSameRecord) {
  Recipe r;
  r.id = "5f0c";
  // Quotes, a line break and a character outside ASCII all have to survive escaping and reading.
  r.name = "Line \"one\"\n\u00e9";
  r.task = "video";
  r.model_id = "__custom__";
  r.output_scale = 2;
  r.tile_size = 512;
  r.halo = 16;
  r.precision = "fp16";
  r.safe_memory = true;
  // An optional holding false, like face_fidelity holding 0 further down, is different from an
  // empty one. A writer that tested the value instead of its presence would write null, and the
  // round trip would fail.
  r.preserve_metadata = false;
  r.jpeg_quality = 90;
  r.deflicker_window = 5;
  r.video_codec = "ffv1";
  r.video_hdr_mode = "preserve";
  r.video_low_memory = false;
  r.face_fidelity = 0;
  // 0.1 has no exact binary form, so equality after reading requires enough digits in the text to
  // restore the same double.
  r.stages = {{"video", "m", std::nullopt}, {"face_restore", "f", 0.1}};
  r.fixes = {"faces", "jpeg"};
  // Both layouts must read back to the same record, since white space carries no meaning for the
  // reader.
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    auto back = recipe_from_json(json::to_json(r, style));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
  // Members under other keys do not survive a read and a write.
  auto extra = recipe_from_json(recipe_with(R"("notes":"x")"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(json::to_json(*extra).find("notes"), std::string::npos);
}

}  // namespace
}  // namespace brivane
