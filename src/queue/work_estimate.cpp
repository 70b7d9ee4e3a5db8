/*
 * Reduces a job's request JSON to a text key shared by jobs of the same kind and a number of work
 * units. Units are frames for a video job with a temporal model, and tiles times frames otherwise.
 * The parsed request is edited in place: fields that name one item go out, facts about the media
 * go in, and the result is written back as the key. Input that gives no usable estimate returns
 * early with the default one.
 */
#include "queue/work_estimate.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace brivane {

namespace {

// A JSON integer of 0 or more; a negative integer or a number written with a fraction or an
// exponent is not one.
std::optional<uint64_t> whole_number(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// Keys that name one item rather than the kind of work.
constexpr const char* kPerItemKeys[] = {"job_id",
                                        "image_path",
                                        "video_path",
                                        "output_path",
                                        "output_video_path",
                                        "scratch_directory",
                                        "temporary_directory",
                                        "output_temporary_directory",
                                        "start_frame",
                                        "end_frame"};

}  // namespace

WorkEstimate job_work_estimate(std::string_view request_json, uint32_t width, uint32_t height,
                               uint64_t frame_count, std::string_view hdr_format) {
  auto parsed = json::parse(request_json);
  if (!parsed || !parsed->is_object()) return {};
  nlohmann::json request = std::move(*parsed);

  const auto type = request.find("type");
  const bool typed = type != request.end() && type->is_string();
  if (typed && type->get_ref<const std::string&>() == "edit_job_request") return {};
  const bool video = typed && type->get_ref<const std::string&>() == "video_job_request";

  const auto data_it = request.find("data");
  if (data_it == request.end() || !data_it->is_object() || width == 0 || height == 0) return {};
  nlohmann::json& data = *data_it;

  // A missing, negative or fractional size counts as 256. Zero becomes 1, since the size is a
  // divisor below.
  uint64_t tile = whole_number(data, "tile_size").value_or(256);
  if (tile == 0) tile = 1;

  const auto kind = data.find("model_kind");
  // A missing or non-text model_kind is not temporal, so such a video is counted in tiles.
  const bool temporal = video && kind != data.end() && kind->is_string() &&
                        kind->get_ref<const std::string&>() != "spandrel_image";

  // The range excludes its end and is clamped to the video: with 100 frames, start 90 and end 250
  // give 90 to 100, so 10 frames.
  const uint64_t start = std::min(whole_number(data, "start_frame").value_or(0), frame_count);
  const uint64_t end = std::min(whole_number(data, "end_frame").value_or(frame_count), frame_count);
  double frames = 1.0;
  if (video) {
    // Also keeps the unsigned subtraction from wrapping. A video with a frame count of 0 ends
    // here, as both bounds are then 0.
    if (end <= start) return {};
    frames = static_cast<double>(end - start);
  }

  WorkEstimate estimate;
  if (temporal) {
    // The frame size goes into the key because units here count frames alone; in the tiled case
    // the size is already in the units.
    data["input_shape"] = nlohmann::json::array({width, height});
    estimate.work_units = frames;
  } else {
    const double edge = static_cast<double>(tile);
    // A partial tile counts as a whole one: 1920x1080 with 256 gives 8 * 5 = 40 tiles, and 10
    // frames make 400 units.
    estimate.work_units = std::ceil(static_cast<double>(width) / edge) *
                          std::ceil(static_cast<double>(height) / edge) * frames;
  }
  // Erased after start_frame and end_frame have been read above. Erasing an absent key does
  // nothing.
  for (const char* key : kPerItemKeys) data.erase(key);
  // `data` refers into `request`, so this reaches the key: equal requests on media with different
  // HDR formats get different keys.
  data["input_hdr"] = std::string(hdr_format);
  // nlohmann's objects keep their keys sorted, so equal work writes equal text.
  estimate.work_key = json::dump(request, json::Style::Compact);
  return estimate;
}

}  // namespace brivane
