/*
 * Pins down how the input that starts a batch is read from JSON, as an object by key or as an
 * array by position, and the exact text of each refusal. One complete object is the base: tests
 * drop keys, replace values or turn it into an array, then read it and compare the record or the
 * error. The position that match_start_batch_field() gives for a key ties the two forms together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "queue/batch_input.h"

namespace brivane {
namespace {

using nlohmann::json;

// Every field, with values unlike the defaults, in declaration order.
json full_object() {
  return json::parse(R"({
    "media_ids": ["m1", "m2"], "batch_mode": true, "task": "upscale", "model_id": "up4",
    "video_model_id": "frame_by_frame", "preprocess_model_id": "", "custom_model_path": "",
    "output_directory": "/out", "output_format": "png", "output_scale": 4,
    "preserve_metadata": true, "jpeg_quality": 95, "device": "cpu", "tile_size": 256,
    "halo": 32, "precision": "fp32", "safe_memory": false, "deflicker": true,
    "deflicker_window": 3, "video_container": "mkv", "video_codec": "vp9",
    "external_ffmpeg_path": "/usr/bin/ffmpeg", "video_hdr_mode": "preserve",
    "video_target_resolution": 1080, "video_low_memory": false, "video_crf": 20,
    "neural_engine": false, "enable_face_model": true, "face_fidelity": 70,
    "enable_live_preview": true, "allow_unsafe_pickle_model": false})");
}

// The same values as an array, by position.
json full_array() {
  json array = json::array();
  const json object = full_object();
  // A nlohmann object is walked in sorted key order, not in the order of the text above, so the
  // values are picked position by position: "media_ids" for 0, "batch_mode" for 1, and so on. A
  // key that matches no field would be left out and make the array shorter.
  for (std::size_t i = 0; i < kNoStartBatchField; ++i) {
    for (const auto& [key, value] : object.items())
      if (match_start_batch_field(key) == i) array.push_back(value);
  }
  return array;
}

// Success gives the text "read", so an input that is accepted by mistake fails the same comparison
// as a wrong message.
std::string read_error(const json& value) {
  auto read = brivane::json::from_value<StartBatchInput>(value);
  return read ? std::string("read") : read.error().text();
}

TEST(BatchInput, ObjectAndArrayFormsReadTheSameRecord) {
  auto from_object = brivane::json::from_value<StartBatchInput>(full_object());
  ASSERT_TRUE(from_object) << from_object.error().text();
  EXPECT_EQ(from_object->media_ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(from_object->video_codec, "vp9");
  EXPECT_EQ(from_object->video_target_resolution, 1080u);
  EXPECT_FALSE(from_object->neural_engine);
  EXPECT_EQ(from_object->allow_unsafe_pickle_model, false);

  const json array = full_array();
  // Positions 0 to 30: this also shows that every field was matched by a key of the full object.
  ASSERT_EQ(array.size(), 31u);
  auto from_array = brivane::json::from_value<StartBatchInput>(array);
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(BatchInput, AbsentDefaultedFieldsTakeTheSharedDefaults) {
  // The full object holds other values for the erased keys, such as "vp9" and 1080, so finding
  // "auto" and 0 below shows that the defaults were really applied.
  json object = full_object();
  for (const char* key : {"video_codec", "external_ffmpeg_path", "video_hdr_mode",
                          "video_target_resolution", "video_low_memory", "neural_engine"})
    object.erase(key);
  // Keys the record does not know are passed over with their values.
  object["quality"] = "best";
  object["stages"] = json::array({{{"kind", "upscale"}}});
  auto read = brivane::json::from_value<StartBatchInput>(object);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->video_codec, "auto");
  EXPECT_EQ(read->external_ffmpeg_path, "");
  EXPECT_EQ(read->video_hdr_mode, "tone_map");
  EXPECT_EQ(read->video_target_resolution, 0u);
  EXPECT_TRUE(read->video_low_memory);
  EXPECT_TRUE(read->neural_engine);
}

TEST(BatchInput, RefusalsNameTheFirstFault) {
  struct Case {
    const char* name;
    json change;  // merged into the full object; null erases the key
    std::vector<const char*> erase;
    std::string expected;
  };
  // The first case tells declaration order from the others: "task" is at position 2 and
  // "output_format" at 8, while both byte order and the order of erasing would name
  // "output_format" first.
  const std::vector<Case> cases = {
      {"missing fields by declaration order",
       json::object(),
       {"output_format", "task"},
       "missing field `task`"},
      {"one missing field", json::object(), {"output_format"}, "missing field `output_format`"},
      {"another case is another key",
       {{"Task", "upscale"}, {"mediaIds", json::array()}},
       {"task"},
       "missing field `task`"},
      {"null is not absence",
       {{"video_codec", nullptr}},
       {},
       "invalid type: null, expected a string"},
      {"a whole number with a fraction",
       {{"output_scale", 4.0}},
       {},
       "invalid type: floating point `4.0`, expected u32"},
      {"an exponent",
       {{"output_scale", json::parse("4e0")}},
       {},
       "invalid type: floating point `4.0`, expected u32"},
      {"negative", {{"output_scale", -1}}, {}, "invalid value: integer `-1`, expected u32"},
      {"above u32",
       {{"jpeg_quality", 4294967296}},
       {},
       "invalid value: integer `4294967296`, expected u32"},
      {"a text for a flag",
       {{"safe_memory", "yes"}},
       {},
       "invalid type: string \"yes\", expected a boolean"},
      {"a number for a text", {{"device", 0}}, {}, "invalid type: integer `0`, expected a string"},
      {"a text for the list",
       {{"media_ids", "m1"}},
       {},
       "invalid type: string \"m1\", expected a sequence"},
      {"a number in the list",
       {{"media_ids", {"m1", 7}}},
       {},
       "invalid type: integer `7`, expected a string"},
      // Keys are visited in byte order; a present bad value wins over a missing field.
      {"first key by bytes wins",
       {{"task", 5}, {"batch_mode", "no"}},
       {"output_format"},
       "invalid type: string \"no\", expected a boolean"},
  };
  for (const Case& c : cases) {
    json object = full_object();
    // Changes go in before keys are erased. A null is stored here as a value, which the "null is
    // not absence" case relies on; only the `erase` list takes a key away.
    for (const auto& [key, value] : c.change.items()) object[key] = value;
    for (const char* key : c.erase) object.erase(key);
    EXPECT_EQ(read_error(object), c.expected) << c.name;
  }
}

TEST(BatchInput, LargestCountAndEmptyListAreRead) {
  json object = full_object();
  // This is 2^32 - 1, the last value that fits; the table of refusals above has the next one,
  // 4294967296.
  object["output_scale"] = 4294967295u;
  object["media_ids"] = json::array();
  auto read = brivane::json::from_value<StartBatchInput>(object);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->output_scale, 4294967295u);
  EXPECT_TRUE(read->media_ids.empty());
}

TEST(BatchInput, ArrayLengthsAndOtherValues) {
  const json array = full_array();
  // Cuts the array to its first `n` elements; `n` must not exceed its 31.
  const auto prefix = [&](std::size_t n) {
    return json(std::vector<json>(array.begin(), array.begin() + static_cast<long>(n)));
  };
  const std::string short_text = ", expected struct StartBatchInput with 31 elements";
  struct Case {
    std::size_t length;
    std::string expected;
  };
  // The length reported is the position of the first missing field that has no default, not always
  // the array's own length. With 20 elements, positions 20 to 24 (video_codec to video_low_memory)
  // take defaults and video_crf at 25 is the first that cannot. With 26, neural_engine at 26 has a
  // default, so enable_face_model at 27 is named. At 19 and 30 the very next field is required.
  for (const Case& c : std::vector<Case>{{0, "invalid length 0" + short_text},
                                         {19, "invalid length 19" + short_text},
                                         {20, "invalid length 25" + short_text},
                                         {25, "invalid length 25" + short_text},
                                         {26, "invalid length 27" + short_text},
                                         {27, "invalid length 27" + short_text},
                                         {30, "invalid length 30" + short_text}})
    EXPECT_EQ(read_error(prefix(c.length)), c.expected) << c.length;

  // One element more than the record has fields is refused too, with a message that gives the
  // whole length, 32.
  json longer = array;
  longer.push_back(true);
  EXPECT_EQ(read_error(longer), "invalid length 32, expected fewer elements in array");

  // A position of 0 means that the message starts with this text; the exact wording is checked for
  // the string only.
  for (const json& other : {json("input"), json(nullptr), json(3)})
    EXPECT_EQ(read_error(other).find("invalid type: "), 0u) << other;
  EXPECT_EQ(read_error(json("input")),
            "invalid type: string \"input\", expected struct StartBatchInput");
}

TEST(BatchInput, RepeatedKeyInTextIsRefused) {
  std::string text = full_object().dump();
  text.insert(1, R"("task":"denoise",)");
  auto read = brivane::json::from_json<StartBatchInput>(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text().rfind("duplicate field `task` at line 1 column ", 0), 0u)
      << read.error().text();
}

TEST(BatchInput, FieldMatchingIsExact) {
  // Positions count from 0 and are the same ones the array form uses, so moving a field in the
  // record would change what an array means. A different case or a trailing space makes a key
  // unknown.
  EXPECT_EQ(match_start_batch_field("media_ids"), 0u);
  EXPECT_EQ(match_start_batch_field("video_crf"), 25u);
  EXPECT_EQ(match_start_batch_field("allow_unsafe_pickle_model"), 30u);
  for (const char* other : {"Task", "mediaIds", "task ", "", "quality"})
    EXPECT_EQ(match_start_batch_field(other), kNoStartBatchField) << other;
}

}  // namespace
}  // namespace brivane
