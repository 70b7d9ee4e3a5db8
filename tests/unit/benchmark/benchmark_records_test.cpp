// The three result records: what each kind of member accepts from text and from a parsed value,
// the array forms, and the exact compact and indented texts.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "benchmark/benchmark_records.h"

namespace brivane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Members = std::vector<std::pair<std::string, std::string>>;

// The required members of each record in declaration order, as JSON texts.
const Members kScene = {
    {"scene_id", R"("s1")"},
    {"purpose", R"("p")"},
    {"input_width", "64"},
    {"input_height", "48"},
    {"output_width", "256"},
    {"output_height", "192"},
    {"iterations", "3"},
    {"median_ms", "12"},
    {"p05_ms", "11.5"},
    {"p95_ms", "13.25"},
    {"megapixels_per_second", "1.5"},
};
// Left out are the members a device can do without: completed_at_unix, the two memory figures,
// cv_percent and score.
const Members kDevice = {
    {"device", R"("cpu")"},
    {"device_type", R"("cpu")"},
    {"device_name", R"("CPU")"},
    {"thermal_state", R"("nominal")"},
    {"warmup_iterations", "1"},
    {"stable", "true"},
    {"scenes", "[]"},
};
// peak_memory_bytes is not here because an object may omit it. The array form cannot, so the test
// of array lengths inserts it before the score.
const Members kResult = {
    {"workload_version", R"("brivane-benchmark-v2")"},
    {"backend", R"("b")"},
    {"device", R"("cpu")"},
    {"model_id", R"("span_photo_x4")"},
    {"model_name", R"("Quick")"},
    {"scale", "4"},
    {"input_width", "64"},
    {"input_height", "48"},
    {"warmup_count", "1"},
    {"measured_frame_count", "3"},
    {"median_inference_ms", "20.5"},
    {"p95_inference_ms", "23"},
    {"end_to_end_fps", "48"},
    {"processed_megapixels_per_second", "1.5"},
    {"total_elapsed_seconds", "0.25"},
    {"score", "1.5"},
};

// Joins names and values as they are, with no escaping, so each value must already be JSON text: a
// string brings its own quotes.
std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means that something follows the opening brace, so a comma is due.
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + value;
  }
  return text + "}";
}

// The members with `name` set to `value` (added at the end when absent), or removed when
// `value` is empty.
Members with(Members members, const std::string& name, const std::string& value) {
  // The list is a copy, so the shared constants stay unchanged and calls can be nested to alter
  // several members.
  auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == name; });
  if (value.empty()) {
    // Removing a name that is not there changes nothing.
    if (it != members.end()) members.erase(it);
  } else if (it != members.end()) {
    // Replacing keeps the member's place; only a new name goes to the end.
    it->second = value;
  } else {
    members.emplace_back(name, value);
  }
  return members;
}

// Reads `text` both ways. Both readers must agree; the answer is the compact text written back,
// or the error without the text reader's position.
template <class R>
std::string read_both(const std::string& text) {
  // The two readers differ on repeated members, so tests of those call read_text and read_value
  // instead. The text must be well-formed JSON, since nlohmann's parse throws otherwise.
  auto from_text = json::from_json<R>(text);
  auto from_value = json::from_value<R>(nlohmann::json::parse(text));
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (!from_value) {
    // EXPECT_EQ does not stop the test, so the readers may still disagree here; the error is read
    // only if there is one.
    if (!from_text) {
      EXPECT_THAT(from_text.error().text(), StartsWith(from_value.error().text()));
    }
    return from_value.error().text();
  }
  if (from_text) {
    EXPECT_EQ(*from_text, *from_value);
  }
  // Writing the value back shows defaults, number forms and member order in one string.
  return json::to_json(*from_value);
}

// Returns either the written text or the error in one string, so a table can state both kinds of
// outcome in the same column.
template <class R>
std::string read_value(const std::string& text) {
  auto read = json::from_value<R>(nlohmann::json::parse(text));
  return read ? json::to_json(*read) : read.error().text();
}

// Like read_value but from text, so an error keeps its position at the end.
template <class R>
std::string read_text(const std::string& text) {
  auto read = json::from_json<R>(text);
  return read ? json::to_json(*read) : read.error().text();
}

// Optional members come in two kinds: cv_percent and the memory figures are written as null when
// unset, while encode_ms, preview, the system and cpu scores and the reference members are left
// out. Whole numbers read into floating-point members are written with a fraction, so 12 becomes
// 12.0.
TEST(BenchmarkRecords, RequiredMembersAloneWriteEveryDefault) {
  EXPECT_EQ(read_both<BenchmarkSceneResult>(object_text(kScene)),
            R"({"scene_id":"s1","purpose":"p","input_width":64,"input_height":48,)"
            R"("output_width":256,"output_height":192,"iterations":3,"median_ms":12.0,)"
            R"("p05_ms":11.5,"p95_ms":13.25,"cv_percent":null,"megapixels_per_second":1.5})");
  EXPECT_EQ(read_both<BenchmarkDeviceResult>(object_text(kDevice)),
            R"({"completed_at_unix":0,"device":"cpu","device_type":"cpu","device_name":"CPU",)"
            R"("thermal_state":"nominal","warmup_iterations":1,"peak_memory_bytes":null,)"
            R"("peak_device_memory_bytes":null,"stable":true,"cv_percent":null,"score":0.0,)"
            R"("scenes":[]})");
  EXPECT_EQ(read_both<BenchmarkResult>(object_text(kResult)),
            R"({"workload_version":"brivane-benchmark-v2","backend":"b","device":"cpu",)"
            R"("model_id":"span_photo_x4","model_name":"Quick","scale":4,"input_width":64,)"
            R"("input_height":48,"warmup_count":1,"measured_frame_count":3,)"
            R"("median_inference_ms":20.5,"p95_inference_ms":23.0,"end_to_end_fps":48.0,)"
            R"("processed_megapixels_per_second":1.5,"total_elapsed_seconds":0.25,)"
            R"("peak_memory_bytes":null,"score":1.5,"device_results":[],"device_history":[],)"
            R"("stable":false,"cv_percent":null,"result_elapsed_seconds":0.0,"thermal_state":""})");
}

// Null and absence for each kind of member: required, optional, optional with no value as
// default, defaulted.
TEST(BenchmarkRecords, NullAndAbsenceByKind) {
  struct Case {
    const char* record;
    const char* member;
    const char* value;    // empty: the member is left out
    const char* outcome;  // an error, or a piece of the written text
  };
  // Null is accepted only by optional members; one that merely has a default, such as "stable",
  // may be absent but not null. Outcomes that end in a closing brace also prove that nothing is
  // written after that member. The value 18446744073709551615 is the largest 64-bit unsigned
  // number and must come back digit for digit, which a double could not do.
  const Case cases[] = {
      {"result", "backend", "", "missing field `backend`"},
      {"result", "backend", "null", "invalid type: null, expected a string"},
      {"result", "scale", "null", "invalid type: null, expected u32"},
      {"result", "median_inference_ms", "null", "invalid type: null, expected f64"},
      {"result", "peak_memory_bytes", "null", R"("peak_memory_bytes":null)"},
      {"result", "peak_memory_bytes", "18446744073709551615",
       R"("peak_memory_bytes":18446744073709551615)"},
      {"result", "system_score", "null", R"("stable":false)"},
      {"result", "system_score", "7", R"("system_score":7.0,"stable")"},
      {"result", "cpu_score", "2.5", R"("cpu_score":2.5,"stable")"},
      {"result", "cv_percent", "null", R"("cv_percent":null)"},
      {"result", "reference_label", "null", R"("thermal_state":""})"},
      {"result", "reference_label", R"("laptop")",
       R"("thermal_state":"","reference_label":"laptop"})"},
      {"result", "reference_ratio", "null", R"("thermal_state":""})"},
      {"result", "reference_ratio", "2", R"("thermal_state":"","reference_ratio":2.0})"},
      {"result", "stable", "null", "invalid type: null, expected a boolean"},
      {"result", "thermal_state", "null", "invalid type: null, expected a string"},
      {"result", "result_elapsed_seconds", "null", "invalid type: null, expected f64"},
      {"result", "device_results", "null", "invalid type: null, expected a sequence"},
      {"result", "device_history", "null", "invalid type: null, expected a sequence"},
      {"device", "completed_at_unix", "", R"("completed_at_unix":0,)"},
      {"device", "completed_at_unix", "null", "invalid type: null, expected u64"},
      {"device", "completed_at_unix", "-1", "invalid value: integer `-1`, expected u64"},
      {"device", "completed_at_unix", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"device", "score", "null", "invalid type: null, expected f64"},
      {"device", "score", "12", R"("score":12.0,)"},
      {"device", "peak_device_memory_bytes", "null", R"("peak_device_memory_bytes":null,)"},
      {"device", "peak_device_memory_bytes", "5", R"("peak_device_memory_bytes":5,)"},
      {"device", "cv_percent", "3", R"("cv_percent":3.0,)"},
      {"device", "scenes", "null", "invalid type: null, expected a sequence"},
      {"device", "warmup_iterations", "null", "invalid type: null, expected u32"},
      {"device", "device", "5", "invalid type: integer `5`, expected a string"},
      {"scene", "encode_ms", "null", R"("megapixels_per_second":1.5})"},
      {"scene", "encode_ms", "4", R"("megapixels_per_second":1.5,"encode_ms":4.0})"},
      {"scene", "preview", "null", R"("megapixels_per_second":1.5})"},
      {"scene", "preview", "[1,{}]", R"("megapixels_per_second":1.5,"preview":[1,{}]})"},
      {"scene", "cv_percent", "null", R"("cv_percent":null,)"},
      {"scene", "iterations", "null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.member + " = " + c.value);
    // Turned into a string so that the comparisons below look at the characters and not at
    // pointers.
    const std::string record = c.record;
    std::string out;
    if (record == "result")
      out = read_both<BenchmarkResult>(object_text(with(kResult, c.member, c.value)));
    else if (record == "device")
      out = read_both<BenchmarkDeviceResult>(object_text(with(kDevice, c.member, c.value)));
    else
      out = read_both<BenchmarkSceneResult>(object_text(with(kScene, c.member, c.value)));
    // A substring is enough, because each outcome is either the error or the piece of text around
    // the member.
    EXPECT_THAT(out, HasSubstr(c.outcome));
  }
}

// The order in which members are dropped, or stand in the text, must not decide which one is
// named. In the device case "stable" is removed first, yet "device_name" is reported because it is
// declared earlier.
TEST(BenchmarkRecords, SeveralMissingMembersNameTheFirstInDeclarationOrder) {
  EXPECT_EQ(read_both<BenchmarkResult>("{}"), "missing field `workload_version`");
  EXPECT_EQ(
      read_both<BenchmarkResult>(object_text(with(with(kResult, "score", ""), "backend", ""))),
      "missing field `backend`");
  EXPECT_EQ(read_both<BenchmarkDeviceResult>(
                object_text(with(with(kDevice, "stable", ""), "device_name", ""))),
            "missing field `device_name`");
  EXPECT_EQ(read_both<BenchmarkSceneResult>(
                object_text(with(with(kScene, "purpose", ""), "scene_id", ""))),
            "missing field `scene_id`");
  // A wrong type is met before the end of the object, where missing members are counted.
  EXPECT_EQ(read_both<BenchmarkDeviceResult>(
                object_text(with(with(kDevice, "scenes", ""), "device", "1"))),
            "invalid type: integer `1`, expected a string");
  // Names are matched exactly.
  EXPECT_EQ(read_both<BenchmarkDeviceResult>(
                object_text(with(with(kDevice, "device", ""), "Device", R"("cpu")"))),
            "missing field `device`");
}

TEST(BenchmarkRecords, UnsignedThirtyTwoBitMembers) {
  // The form of the number counts, not only its value: 4.0 and 1e3 are whole but are
  // floating-point tokens, so they fail as a wrong type. Integers outside the range fail as a
  // wrong value instead; the limit is 2^32 - 1, so 4294967295 passes and 4294967296 does not.
  const std::pair<const char*, const char*> cases[] = {
      {"4", R"("scale":4,)"},
      {"4.0", "invalid type: floating point `4.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967295", R"("scale":4294967295,)"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
  };
  for (const auto& [value, outcome] : cases) {
    SCOPED_TRACE(value);
    EXPECT_THAT(read_both<BenchmarkResult>(object_text(with(kResult, "scale", value))),
                HasSubstr(outcome));
    // The nested records use the same rule.
    const std::string nested = std::string(outcome).starts_with("\"")
                                   ? "\"iterations\":" + std::string(value) + ","
                                   : std::string(outcome);
    // An outcome that starts with a quote is a success and is rebuilt for the other member, so 4
    // is expected as "iterations":4. The errors do not name the member and are used unchanged.
    EXPECT_THAT(read_both<BenchmarkSceneResult>(object_text(with(kScene, "iterations", value))),
                HasSubstr(nested));
  }
}

// nlohmann's parse keeps the last of two equal keys, so a parsed value no longer shows the
// repetition; only the text reader can reject it.
TEST(BenchmarkRecords, ARepeatedMemberFailsInTextAndTheLastWinsInAValue) {
  struct Case {
    const char* name;
    bool device;  // else a whole result
    std::string text;
    const char* error;
    const char* value_reads;
  };
  // Inserting at position 1 puts the members right after the opening brace. The first preview is
  // null, so the reader has to remember that the name was seen, not whether it holds a value.
  const std::string scene_twice =
      object_text(kScene).insert(1, R"("preview":null,"preview":{"b":1},)");
  // In the first case cv_percent is null at the front and 2 further on: the text reader reports
  // the duplicate, while the value reader gives 2.0. The last case has its duplicate two levels
  // down, in a scene inside a device, and the error must come up unchanged.
  const Case cases[] = {
      {"result cv_percent after null", false,
       object_text(with(kResult, "cv_percent", "2")).insert(1, R"("cv_percent":null,)"),
       "duplicate field `cv_percent`", R"("cv_percent":2.0,)"},
      {"device score", true, object_text(with(kDevice, "score", "1")).insert(1, R"("score":2,)"),
       "duplicate field `score`", R"("score":1.0,)"},
      {"device cv_percent after null", true,
       object_text(with(kDevice, "cv_percent", "3")).insert(1, R"("cv_percent":null,)"),
       "duplicate field `cv_percent`", R"("cv_percent":3.0,)"},
      {"scene preview after null", true,
       object_text(with(kDevice, "scenes", "[" + scene_twice + "]")), "duplicate field `preview`",
       R"("preview":{"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from_text =
        c.device ? read_text<BenchmarkDeviceResult>(c.text) : read_text<BenchmarkResult>(c.text);
    // The message must be followed by a position; the column is left open because it depends on
    // the length of the text.
    EXPECT_THAT(from_text, StartsWith(std::string(c.error) + " at line 1 column "));
    const std::string from_value =
        c.device ? read_value<BenchmarkDeviceResult>(c.text) : read_value<BenchmarkResult>(c.text);
    EXPECT_THAT(from_value, HasSubstr(c.value_reads));
  }
}

// Each level gets a member its own record does not know, two of them with names that are valid in
// another record: "score" belongs to a device but not to a scene, and "megapixels_per_second" to a
// scene but not to a device.
TEST(BenchmarkRecords, UnknownMembersAreSkippedAndNotWrittenBack) {
  // The skipped value is nested, so the reader has to pass over all of it and carry on at the
  // right place.
  const std::string scene = object_text(with(kScene, "score", R"({"deep":[1,2,{"x":null}]})"));
  const std::string device =
      object_text(with(with(kDevice, "scenes", "[" + scene + "]"), "megapixels_per_second", "[]"));
  const std::string text = object_text(
      with(with(kResult, "device_results", "[" + device + "]"), "extra", R"("anything")"));
  const std::string out = read_both<BenchmarkResult>(text);
  EXPECT_THAT(out, Not(HasSubstr("extra")));
  EXPECT_THAT(out, Not(HasSubstr("deep")));
  // The device score stays at its default 0.0, so the stray score in the scene did not leak into
  // it.
  EXPECT_THAT(out, HasSubstr(R"("score":0.0,"scenes":[{"scene_id":"s1")"));
}

// Takes the first n values and starts again from the front when n is larger than the list. With 14
// scene values, n = 15 repeats the scene id as the surplus element; n = 0 gives an empty array.
std::string array_of(const std::vector<std::string>& values, std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + values[i % values.size()];
  return text + "]";
}

TEST(BenchmarkRecords, ArrayFormLengths) {
  // Declaration order: the optional members are placed where they belong.
  const std::vector<std::string> scene = [] {
    Members s = kScene;
    // Index 10 is where megapixels_per_second stands in the constant, so cv_percent lands just
    // before it, as declared.
    s.insert(s.begin() + 10, {"cv_percent", "null"});
    s.emplace_back("encode_ms", "4");
    s.emplace_back("preview", R"({"z":1,"a":2})");
    std::vector<std::string> v;
    // The array form has no names, so only the values are kept and their position alone says which
    // member they are.
    for (const auto& m : s) v.push_back(m.second);
    return v;
  }();
  // The twelve device members in order. The first value, 7, is completed_at_unix, which the
  // full-length case looks for.
  const std::vector<std::string> device = {"7",      R"("cpu")", R"("cpu")", R"("CPU")",
                                           R"("n")", "1",        "null",     "null",
                                           "true",   "null",     "2.5",      "[]"};
  std::vector<std::string> result;
  for (const auto& m : kResult) result.push_back(m.second);
  result.insert(result.begin() + 15, "null");  // peak_memory_bytes
  // The ten members after the score, from device_results to reference_ratio. The scores and the
  // last members get distinct values, so a shift by one place would show.
  for (const char* v : {"[]", "[]", "1", "2", "true", "3", "4", R"("hot")", R"("r")", "5"})
    result.push_back(v);
  // The tables below rely on these sizes for their full and one-too-long cases.
  ASSERT_EQ(scene.size(), 14u);
  ASSERT_EQ(result.size(), 27u);

  const std::string scene_expect = "struct BenchmarkSceneResult with 14 elements";
  const std::string device_expect = "struct BenchmarkDeviceResult with 12 elements";
  const std::string result_expect = "struct BenchmarkResult with 27 elements";
  // Builds the expected message; n is the length the reader reports, which is not always the
  // number of elements given.
  auto length = [](std::size_t n, const std::string& expected) {
    return "invalid length " + std::to_string(n) + ", expected " + expected;
  };
  // Twelve elements are the least that work, because megapixels_per_second is the twelfth and only
  // encode_ms and preview after it may be absent. cv_percent may be null but must have its
  // element, so ten elements fail at index 10.
  const std::pair<std::size_t, std::string> scene_cases[] = {
      {10, length(10, scene_expect)},
      {11, length(11, scene_expect)},
      {12, R"("megapixels_per_second":1.5})"},
      {14, R"("encode_ms":4.0,"preview":{"a":2,"z":1}})"},
      {15, length(15, "fewer elements in array")},
  };
  for (const auto& [n, outcome] : scene_cases) {
    SCOPED_TRACE("scene of " + std::to_string(n));
    const std::string text = array_of(scene, n);
    EXPECT_THAT(read_value<BenchmarkSceneResult>(text), HasSubstr(outcome));
    // With one element too many the text reader stops after the last member and finds more text
    // where the array should end, whereas the value reader knows the full length. Hence the
    // separate expectation.
    EXPECT_THAT(read_text<BenchmarkSceneResult>(text),
                HasSubstr(n == 15 ? "trailing characters at line 1" : outcome));
  }
  // The reported length is the index of the first missing element that has no default. With 0
  // elements completed_at_unix takes its default and the device at index 1 fails, giving 1. With 6
  // the two memory figures at indexes 6 and 7 are passed over and "stable" fails at 8. With 10 the
  // score takes its default and the scenes fail at 11. With 9 there is no such jump, since
  // cv_percent at index 9 needs an element.
  const std::pair<std::size_t, std::string> device_cases[] = {
      {0, length(1, device_expect)},
      {1, length(1, device_expect)},
      {5, length(5, device_expect)},
      {6, length(8, device_expect)},
      {9, length(9, device_expect)},
      {10, length(11, device_expect)},
      {11, length(11, device_expect)},
      {12, R"("completed_at_unix":7,)"},
      {13, length(13, "fewer elements in array")},
  };
  for (const auto& [n, outcome] : device_cases) {
    SCOPED_TRACE("device of " + std::to_string(n));
    const std::string text = array_of(device, n);
    EXPECT_THAT(read_value<BenchmarkDeviceResult>(text), HasSubstr(outcome));
    EXPECT_THAT(read_text<BenchmarkDeviceResult>(text),
                HasSubstr(n == 13 ? "trailing characters at line 1" : outcome));
  }
  // The score at index 16 is the last element needed, so 17 are enough and the rest take their
  // defaults. The 17-element outcome also shows "stable" directly after the history, because the
  // unset system and cpu scores are not written.
  const std::pair<std::size_t, std::string> result_cases[] = {
      {16, length(16, result_expect)},
      {17, R"("score":1.5,"device_results":[],"device_history":[],"stable":false,)"},
      {27, R"("thermal_state":"hot","reference_label":"r","reference_ratio":5.0})"},
      {28, length(28, "fewer elements in array")},
  };
  for (const auto& [n, outcome] : result_cases) {
    SCOPED_TRACE("result of " + std::to_string(n));
    const std::string text = array_of(result, n);
    EXPECT_THAT(read_value<BenchmarkResult>(text), HasSubstr(outcome));
    EXPECT_THAT(read_text<BenchmarkResult>(text),
                HasSubstr(n == 28 ? "trailing characters at line 1" : outcome));
  }
  // peak_memory_bytes must be there as an element, though null is enough.
  std::vector<std::string> short_peak(result.begin(), result.begin() + 15);
  // The object form is more lenient: there the same member may be left out altogether.
  EXPECT_EQ(read_value<BenchmarkResult>(array_of(short_peak, 15)), length(15, result_expect));
}

// A record is read from an object or an array; any other value is named in the error together with
// the record that was expected.
TEST(BenchmarkRecords, OtherValuesAreTypeErrorsNamingTheRecord) {
  EXPECT_EQ(read_both<BenchmarkResult>("null"),
            "invalid type: null, expected struct BenchmarkResult");
  EXPECT_EQ(read_both<BenchmarkResult>(R"("result")"),
            R"(invalid type: string "result", expected struct BenchmarkResult)");
  // The innermost record is the one named: a bad entry in the device list is reported against the
  // device record, not the whole result.
  EXPECT_EQ(read_both<BenchmarkResult>(object_text(with(kResult, "device_results", "[4]"))),
            "invalid type: integer `4`, expected struct BenchmarkDeviceResult");
  EXPECT_EQ(read_both<BenchmarkDeviceResult>(object_text(with(kDevice, "scenes", R"(["s"])"))),
            R"(invalid type: string "s", expected struct BenchmarkSceneResult)");
}

// The members of a record keep their declared order, but a preview is free-form JSON whose keys
// are sorted when written, whatever order they came in.
TEST(BenchmarkRecords, APreviewIsWrittenWithItsKeysSorted) {
  const std::string preview =
      R"({"scene_id":"s1","device":"cpu","output_data_url":"o","input_data_url":"i"})";
  const std::string text = object_text(with(kScene, "preview", preview));
  // The two closing braces at the end also show that the preview is the last member of the scene.
  const std::string sorted =
      R"("preview":{"device":"cpu","input_data_url":"i","output_data_url":"o","scene_id":"s1"}})";
  EXPECT_THAT(read_both<BenchmarkSceneResult>(text), HasSubstr(sorted));
}

// A whole result with a device, a scene with every member and a history, as the file holds it.
constexpr std::string_view kGolden = R"({
  "workload_version": "brivane-benchmark-v2",
  "backend": "b",
  "device": "cpu",
  "model_id": "span_photo_x4",
  "model_name": "Quick",
  "scale": 4,
  "input_width": 64,
  "input_height": 48,
  "warmup_count": 1,
  "measured_frame_count": 3,
  "median_inference_ms": 20.5,
  "p95_inference_ms": 23.0,
  "end_to_end_fps": 48.0,
  "processed_megapixels_per_second": 1.5,
  "total_elapsed_seconds": 0.25,
  "peak_memory_bytes": 1048576,
  "score": 1.5,
  "device_results": [
    {
      "completed_at_unix": 1765000000,
      "device": "cpu",
      "device_type": "cpu",
      "device_name": "CPU",
      "thermal_state": "nominal",
      "warmup_iterations": 1,
      "peak_memory_bytes": null,
      "peak_device_memory_bytes": null,
      "stable": true,
      "cv_percent": 2.5,
      "score": 1.5,
      "scenes": [
        {
          "scene_id": "s3-gallery-encode",
          "purpose": "p",
          "input_width": 64,
          "input_height": 48,
          "output_width": 256,
          "output_height": 192,
          "iterations": 3,
          "median_ms": 12.0,
          "p05_ms": 11.5,
          "p95_ms": 13.25,
          "cv_percent": null,
          "megapixels_per_second": 1.5,
          "encode_ms": 4.0,
          "preview": {
            "device": "cpu",
            "scene_id": "s3-gallery-encode",
            "sizes": [
              1,
              2
            ]
          }
        }
      ]
    }
  ],
  "device_history": [
    {
      "completed_at_unix": 0,
      "device": "cuda",
      "device_type": "cuda",
      "device_name": "GPU",
      "thermal_state": "",
      "warmup_iterations": 0,
      "peak_memory_bytes": 5,
      "peak_device_memory_bytes": 6,
      "stable": false,
      "cv_percent": null,
      "score": 0.0,
      "scenes": []
    }
  ],
  "cpu_score": 1.5,
  "stable": true,
  "cv_percent": 2.5,
  "result_elapsed_seconds": 0.25,
  "thermal_state": "nominal",
  "reference_label": "laptop"
})";

// Builds the value behind kGolden from the required members plus chosen optional ones. A new,
// moved or renamed member changes the saved text and has to be reflected in both places.
TEST(BenchmarkRecords, TheIndentedFileTextIsExact) {
  BenchmarkSceneResult scene = json::from_json<BenchmarkSceneResult>(object_text(kScene)).value();
  scene.scene_id = "s3-gallery-encode";
  scene.encode_ms = 4.0;
  // The keys are given out of order on purpose: the expected text has device, scene_id and sizes.
  scene.preview =
      nlohmann::json::parse(R"({"sizes":[1,2],"scene_id":"s3-gallery-encode","device":"cpu"})");
  BenchmarkDeviceResult device =
      json::from_json<BenchmarkDeviceResult>(object_text(kDevice)).value();
  device.completed_at_unix = 1765000000;
  device.cv_percent = 2.5;
  device.score = 1.5;
  // Copies the scene, so its members have to be set before this line to appear in the text.
  device.scenes = {scene};
  // Starts from an empty record, so the history entry shows the defaults: zero time and score, an
  // empty thermal state, not stable and no scenes.
  BenchmarkDeviceResult gpu;
  gpu.device = gpu.device_type = "cuda";
  gpu.device_name = "GPU";
  gpu.peak_memory_bytes = 5;
  gpu.peak_device_memory_bytes = 6;
  BenchmarkResult result = json::from_json<BenchmarkResult>(object_text(kResult)).value();
  result.peak_memory_bytes = 1048576;
  result.device_results = {device};
  result.device_history = {gpu};
  // system_score and reference_ratio stay unset, so the expected text has no trace of them, while
  // the cpu score appears between the history and "stable".
  result.cpu_score = 1.5;
  result.stable = true;
  result.cv_percent = 2.5;
  result.result_elapsed_seconds = 0.25;
  result.thermal_state = "nominal";
  result.reference_label = "laptop";

  // The match is exact to the last byte, so there is no line end after the closing brace.
  EXPECT_EQ(benchmark_file_text(result), kGolden);
  // Reading the text back must give an equal value, so the unset members have to come back unset
  // and not as zero.
  EXPECT_EQ(json::from_json<BenchmarkResult>(kGolden).value(), result);
  // The compact form differs only in white space.
  std::string squeezed;
  bool in_string = false;
  for (char c : kGolden) {
    // Flips at each quote, which works only while kGolden has no escaped quotes in its strings.
    if (c == '"') in_string = !in_string;
    // Spaces and line ends are dropped only outside strings; a space inside a value would have to
    // stay in the compact form as well.
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(json::to_json(result), squeezed);
}

// The id must match in full and in case: another case, a trailing space or a mere prefix finds
// nothing.
TEST(BenchmarkRecords, DevicesAreFoundByTheirExactId) {
  std::vector<DeviceInfo> devices(2);
  devices[0].id = "cpu";
  devices[1].id = "cuda";
  EXPECT_TRUE(find_device_by_id(devices, "cuda"));
  for (const char* id : {"CUDA", "cuda ", "", "cud"})
    EXPECT_FALSE(find_device_by_id(devices, id)) << id;
  // An empty device list is allowed and simply finds nothing.
  EXPECT_FALSE(find_device_by_id({}, "cpu"));
}

}  // namespace
}  // namespace brivane
