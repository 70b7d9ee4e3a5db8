#pragma once

// The argument of start_jobs: one request of the page to process a set of media items with one
// set of processing choices. Only read, never written or stored; what outlives the command is
// the job requests built from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "settings/settings_records.h"

namespace brivane {

struct StartBatchInput {
  std::vector<std::string> media_ids;
  bool batch_mode = false;
  std::string task;
  std::string model_id;
  std::string video_model_id;
  std::string preprocess_model_id;
  std::string custom_model_path;
  std::string output_directory;
  std::string output_format;
  uint32_t output_scale = 0;
  bool preserve_metadata = false;
  uint32_t jpeg_quality = 0;
  std::string device;
  uint32_t tile_size = 0;
  uint32_t halo = 0;
  std::string precision;
  bool safe_memory = false;
  bool deflicker = false;
  uint32_t deflicker_window = 0;
  std::string video_container;
  // The six fields below that have initialisers may be left out; the settings share the first
  // two defaults.
  std::string video_codec = default_auto_choice();
  std::string external_ffmpeg_path;
  std::string video_hdr_mode = default_video_hdr_mode();
  uint32_t video_target_resolution = 0;
  bool video_low_memory = true;
  uint32_t video_crf = 0;
  bool neural_engine = true;
  bool enable_face_model = false;
  uint32_t face_fidelity = 0;
  bool enable_live_preview = false;
  bool allow_unsafe_pickle_model = false;

  bool operator==(const StartBatchInput&) const = default;
};

constexpr auto json_record(json::Tag<StartBatchInput>) {
  using B = StartBatchInput;
  return json::record<B>(
             "StartBatchInput", json::field("media_ids", &B::media_ids),
             json::field("batch_mode", &B::batch_mode), json::field("task", &B::task),
             json::field("model_id", &B::model_id),
             json::field("video_model_id", &B::video_model_id),
             json::field("preprocess_model_id", &B::preprocess_model_id),
             json::field("custom_model_path", &B::custom_model_path),
             json::field("output_directory", &B::output_directory),
             json::field("output_format", &B::output_format),
             json::field("output_scale", &B::output_scale),
             json::field("preserve_metadata", &B::preserve_metadata),
             json::field("jpeg_quality", &B::jpeg_quality), json::field("device", &B::device),
             json::field("tile_size", &B::tile_size), json::field("halo", &B::halo),
             json::field("precision", &B::precision), json::field("safe_memory", &B::safe_memory),
             json::field("deflicker", &B::deflicker),
             json::field("deflicker_window", &B::deflicker_window),
             json::field("video_container", &B::video_container),
             json::field("video_codec", &B::video_codec).defaulted(),
             json::field("external_ffmpeg_path", &B::external_ffmpeg_path).defaulted(),
             json::field("video_hdr_mode", &B::video_hdr_mode).defaulted(),
             json::field("video_target_resolution", &B::video_target_resolution).defaulted(),
             json::field("video_low_memory", &B::video_low_memory).defaulted(),
             json::field("video_crf", &B::video_crf),
             json::field("neural_engine", &B::neural_engine).defaulted(),
             json::field("enable_face_model", &B::enable_face_model),
             json::field("face_fidelity", &B::face_fidelity),
             json::field("enable_live_preview", &B::enable_live_preview),
             json::field("allow_unsafe_pickle_model", &B::allow_unsafe_pickle_model))
      .with_array_form();
}

// The position of the field named exactly `key` (0 to 30, declaration order), or
// kNoStartBatchField for any other key, which the reader passes over.
inline constexpr std::size_t kNoStartBatchField = json::field_count<StartBatchInput>;
std::size_t match_start_batch_field(std::string_view key);

}  // namespace brivane
