/*
 * Checks how the engine's records are read from JSON and written back as text. Reading goes
 * through json::from_value, and the tests pin which values are refused, the exact message for
 * each, and which fields may be missing. Writing is compared as whole strings, so a renamed field
 * or a changed key order shows up. A separate test covers the choice of the first accelerator from
 * a list of devices.
 */
#include "engine/engine_records.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

// The record type cannot be deduced from the argument, so the caller names it. The text <read>
// stands for success, which lets readable and refused values share one column in the table.
template <class T>
std::string read_error(const nlohmann::json& value) {
  auto r = json::from_value<T>(value);
  return r ? std::string("<read>") : r.error().text();
}

// Stands for the lists at the end of an EngineInfo when the record is written as a plain array.
const nlohmann::json kEmpty = nlohmann::json::array();

// Leaves out is_integrated and neural_engine. The record must still be read, and both flags are
// expected to come out false.
const char* kDevice =
    R"({"id":"cuda:0","type":"cuda","name":"GPU","total_memory":8,"free_memory":4,)"
    R"("supports_fp16":true,"recommended_tile_sizes":[256]})";

TEST(EngineRecordsTest, ReadingRulesAndMessages) {
  auto device = nlohmann::json::parse(kDevice);
  // The pressure is a whole number here although it is read into a floating point field: 42
  // becomes 42.0. The reverse is refused, as the case with 8.0 for total_memory shows. The media
  // key is missing and must read as null.
  auto caps = nlohmann::json{{"system_ram_total", 1},
                             {"system_ram_available", 1},
                             {"system_memory_pressure_percent", 42},
                             {"system_memory_pressure_level", "normal"},
                             {"system_compressed_memory", 0},
                             {"system_swap_total", 0},
                             {"system_swap_used", 0},
                             {"devices", nlohmann::json::array({device})}};
  // Takes the value by copy, so removing a key for one case leaves the shared device and
  // capabilities whole for the next.
  auto without = [](nlohmann::json v, const char* key) {
    v.erase(key);
    return v;
  };
  auto with = [](nlohmann::json v, const char* key, nlohmann::json value) {
    v[key] = std::move(value);
    return v;
  };
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  };
  // Each row reads its own record type while the table is built; the loop then only compares
  // texts. A record may also come as an array with its fields in order, which for EngineInfo means
  // exactly seven elements: six and eight fail with different messages. The row of seven has a 0
  // as its second element and still reads, so that number is not judged here.
  const Case cases[] = {
      {"device reads", read_error<DeviceInfo>(device), "<read>"},
      {"missing tile sizes", read_error<DeviceInfo>(without(device, "recommended_tile_sizes")),
       "missing field `recommended_tile_sizes`"},
      {"memory as float", read_error<DeviceInfo>(with(device, "total_memory", 8.0)),
       "invalid type: floating point `8.0`, expected u64"},
      {"negative memory", read_error<DeviceInfo>(with(device, "total_memory", -1)),
       "invalid value: integer `-1`, expected u64"},
      {"null text", read_error<DeviceInfo>(with(device, "name", nullptr)),
       "invalid type: null, expected a string"},
      {"capabilities without devices", read_error<CapabilityInfo>(without(caps, "devices")),
       "missing field `devices`"},
      {"string for a record", read_error<EngineInfo>("x"),
       "invalid type: string \"x\", expected struct EngineInfo"},
      {"engine array of six", read_error<EngineInfo>({1, 1, "e", "v", kEmpty, kEmpty}),
       "invalid length 6, expected struct EngineInfo with 7 elements"},
      {"engine array of eight", read_error<EngineInfo>({1, 1, "e", "v", kEmpty, kEmpty, kEmpty, 9}),
       "invalid length 8, expected fewer elements in array"},
      {"engine array of seven", read_error<EngineInfo>({1, 0, "e", "v", kEmpty, kEmpty, kEmpty}),
       "<read>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.expected);
  }

  // The same capabilities, read in full, show what the fields that were left out turn into.
  auto read = json::from_value<CapabilityInfo>(caps);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->system_memory_pressure_percent, 42.0);
  EXPECT_TRUE(read->media.is_null());
  EXPECT_FALSE(read->devices[0].is_integrated);
  EXPECT_FALSE(read->devices[0].neural_engine);
}

TEST(EngineRecordsTest, MessageDataAsTheEngineSendsIt) {
  // A message's data is a parsed value: a repeated key keeps its last value, unknown keys are
  // skipped, and an empty device list is a valid report.
  auto data = json::parse(
      R"({"system_ram_total":1,"system_ram_available":1,"system_memory_pressure_percent":1.5,)"
      R"("system_memory_pressure_level":"low","system_memory_pressure_level":"high",)"
      R"("system_compressed_memory":0,"system_swap_total":0,"system_swap_used":0,)"
      R"("devices":[],"future_field":{"x":[1,2]},"media":{"system_codecs":null}})");
  ASSERT_TRUE(data.has_value());
  // Reading takes two steps, text to value and value to record. The repeated pressure level is
  // settled in the first: low is replaced by high before the record is filled.
  auto caps = json::from_value<CapabilityInfo>(*data);
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  EXPECT_EQ(caps->system_memory_pressure_level, "high");
  EXPECT_TRUE(caps->devices.empty());
  // The media value is kept as it was sent, including the null inside it.
  EXPECT_EQ(caps->media, nlohmann::json({{"system_codecs", nullptr}}));
  EXPECT_FALSE(first_accelerator_device(caps->devices).has_value());
}

TEST(EngineRecordsTest, FirstAccelerator) {
  // Sets only the id and the type; the other fields keep their defaults, as the choice does not
  // depend on them in these cases.
  auto devices = [](std::vector<std::pair<const char*, const char*>> ids_and_types) {
    std::vector<DeviceInfo> list;
    for (auto [id, type] : ids_and_types) {
      DeviceInfo device;
      device.id = id;
      device.type = type;
      list.push_back(device);
    }
    return list;
  };
  struct Case {
    const char* name;
    std::vector<DeviceInfo> devices;
    std::optional<std::string> first;
  };
  // The id decides: cuda:0, mps and even cuda: with nothing after the colon are accepted, while
  // gpu0 is not, although its type is cuda. After cuda only a colon may follow, so cudax and
  // cuda-1 fail too.
  const Case cases[] = {
      {"cuda index before plain cuda",
       devices({{"cpu", "cpu"}, {"cuda:0", "cuda"}, {"cuda", "cuda"}}), "cuda:0"},
      {"mps", devices({{"cpu", "cpu"}, {"mps", "mps"}}), "mps"},
      {"type is not looked at", devices({{"gpu0", "cuda"}}), std::nullopt},
      {"cuda followed by another character", devices({{"cudax", "cuda"}, {"cuda-1", "cuda"}}),
       std::nullopt},
      {"cuda colon alone", devices({{"cuda:", "cuda"}}), "cuda:"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_accelerator_device(c.devices), c.first);
  }
}

// Records are written with their keys in a fixed order that is not alphabetical. Floating point
// fields keep a decimal part, so progress is written as 0.0 while the integer active_tile_size is
// written as 0.
TEST(EngineRecordsTest, DefaultsAndTheirWrittenForms) {
  // The default list is not empty: it holds one cpu device with zero memory, so there is a device
  // to show before the engine has reported.
  EXPECT_EQ(json::to_json(default_capability_info()),
            "{\"system_ram_total\":0,\"system_ram_available\":0,"
            "\"system_memory_pressure_percent\":0.0,\"system_memory_pressure_level\":\"unknown\","
            "\"system_compressed_memory\":0,\"system_swap_total\":0,\"system_swap_used\":0,"
            "\"devices\":[{\"id\":\"cpu\",\"type\":\"cpu\",\"name\":\"CPU \xc2\xb7 detecting "
            "hardware\",\"total_memory\":0,\"free_memory\":0,\"supports_fp16\":false,"
            "\"is_integrated\":false,\"recommended_tile_sizes\":[64,128,192,256],"
            "\"neural_engine\":false}],\"media\":null}");
  EXPECT_EQ(json::to_json(initial_runtime_status()),
            "{\"video_memory\":null,\"worker\":\"starting\",\"active_job_id\":\"\","
            "\"status_title\":\"Starting\",\"status_detail\":\"Opening the isolated inference "
            "engine.\",\"progress\":0.0,\"last_output_path\":\"\",\"result_preview_data_url\":\"\","
            "\"comparison_media_id\":\"\",\"comparison_output_path\":\"\","
            "\"comparison_preview_data_url\":\"\",\"comparison_error\":\"\","
            "\"download_model_id\":\"\",\"download_progress\":0.0,\"elapsed_seconds\":0.0,"
            "\"estimated_remaining_seconds\":0.0,\"throughput\":0.0,\"throughput_unit\":\"\","
            "\"active_tile_size\":0,\"device_free_memory\":0,\"device_allocated_memory\":0,"
            "\"live_system_ram_available\":0,\"live_memory_pressure_percent\":0.0,"
            "\"thermal_status\":\"Not exposed by this backend\"}");
  RuntimeStatus odd = initial_runtime_status();
  // JSON has no way to write infinity, so the number has to come out as null.
  odd.progress = std::numeric_limits<double>::infinity();
  // The keys are given as z, a and must be written as a, z.
  odd.video_memory = {{"z", 1}, {"a", 2}};
  auto text = json::to_json(odd);
  EXPECT_NE(text.find("\"progress\":null"), std::string::npos);
  // A backward search limited to position 0 can match only at the start of the text, so this
  // checks the beginning without comparing the rest.
  EXPECT_EQ(text.rfind("{\"video_memory\":{\"a\":2,\"z\":1},", 0), 0u);
}

TEST(EngineRecordsTest, EngineInfoValueKeysSorted) {
  // Initialised by position, with an empty last list that must be written as [] and not be
  // dropped.
  EngineInfo info{1, 1, "brivane.pytorch-spandrel", "2.0", {"image_edit"}, {"pth"}, {}};
  // Unlike the records above, this goes through a JSON value, whose keys are sorted: engine_id
  // comes first and protocol_version near the end.
  EXPECT_EQ(json::dump(engine_info_value(info)),
            "{\"engine_id\":\"brivane.pytorch-spandrel\",\"engine_version\":\"2.0\","
            "\"features\":[\"image_edit\"],\"minimum_protocol_version\":1,"
            "\"model_formats\":[\"pth\"],\"protocol_version\":1,\"video_engines\":[]}");
}

}  // namespace
}  // namespace brivane
