/*
 * Turns one queued item and the batch's model choice into the JSON the engine is sent, and
 * searches stored requests for a model. build_job_request picks one of three builders from the
 * variant it is given and the task: temporal video, frame-by-frame video or image. Both video
 * builders start from video_common and add their own keys, while the image builder also lists its
 * processing stages in order. names_model walks whatever was stored without knowing its layout, so
 * it relies on the key "model_id" and on paths being written as whole strings.
 */
#include "queue/job_request.h"

#include <algorithm>
#include <limits>

#include "json/reader.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

using nlohmann::json;

// Live previews: the longest side and the rate the engine may send them at.
constexpr uint32_t kPreviewMaxDimension = 320;
constexpr double kPreviewMaxFps = 2.0;

// Walks the value depth first and stops at the first match. Text is compared whole and with case,
// so a model file "a.pth" is not found in "a.pth.bak".
bool names_model(const json& value, std::string_view model_id, std::string_view model_path) {
  if (value.is_string())
    return !model_path.empty() && value.get_ref<const std::string&>() == model_path;
  if (value.is_array()) {
    for (const json& element : value)
      if (names_model(element, model_id, model_path)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    // The id is compared under this key alone, so equal text under "kind" or "job_id" does not
    // count as that id. A "model_id" with another value still goes on to the path comparison
    // below.
    if (key == "model_id" && member.is_string() && member.get_ref<const std::string&>() == model_id)
      return true;
    if (names_model(member, model_id, model_path)) return true;
  }
  return false;
}

// Percent to fraction: 75 becomes 0.75. The double in the division matters, since whole-number
// division would turn everything below 100 into 0.
double fidelity_of(const StartBatchInput& input) {
  return static_cast<double>(input.face_fidelity) / 100.0;
}

// Absent text becomes an explicit null, so the key stays in the request instead of disappearing.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json image_request(std::string_view job_id, const MediaItem& media, const std::string& output,
                   const std::string& work, const StartBatchInput& input,
                   const ImageModelSelection& model) {
  const bool denoise = input.task == "denoise";
  uint32_t scale = 1;
  // The requested scale is capped by the model's and never falls below 1: 4 asked of a 2x model
  // gives 2, and a scale of 0 gives 1. Denoising skips this and stays at 1 whatever the batch
  // asked for.
  if (!denoise) scale = std::max<uint32_t>(std::min(input.output_scale, model.scale), 1);

  // The array order is the order of the stages: the optional pre-stage, then the main model, then
  // the optional face stage. Unlike object keys, array elements are not sorted when written.
  json stages = json::array();
  if (model.preprocess) {
    stages.push_back({{"kind", model.preprocess->kind},
                      {"model_id", model.preprocess->model_id},
                      {"model_path", model.preprocess->model_path}});
  }
  stages.push_back({{"kind", denoise ? "restore" : "upscale"},
                    {"model_id", model.model_id},
                    {"model_path", model.model_path}});
  // The presence of a path decides this stage, not the batch's own face switch; validation fills
  // the path only when that switch is on. The id comes from pair_with, which is the id the
  // companion was looked up by.
  if (model.face_model_path) {
    stages.push_back({{"execution", "fused-with-upscale"},
                      {"fidelity", fidelity_of(input)},
                      {"kind", "face_restore"},
                      {"model_id", model.pair_with},
                      {"model_path", *model.face_model_path}});
  }

  // Each inner pair starts with a string, so nlohmann reads the braces as an object and not as an
  // array. Its default object type sorts the keys, so their order here does not affect the text.
  json data = {
      {"allow_unverified_checkpoint", input.allow_unsafe_pickle_model},
      {"device", input.device},
      {"face_fidelity", fidelity_of(input)},
      {"face_model_path", optional_text(model.face_model_path)},
      {"halo", input.halo},
      {"image_path", media.path},
      {"job_id", job_id},
      {"jpeg_quality", input.jpeg_quality},
      {"model_path", model.model_path},
      {"neural_engine", input.neural_engine},
      {"output_format", input.output_format},
      {"output_path", output},
      {"output_scale", scale},
      {"precision", input.precision},
      {"preserve_metadata", input.preserve_metadata},
      {"preview_enabled", input.enable_live_preview},
      {"preview_max_dimension", kPreviewMaxDimension},
      {"preview_max_fps", kPreviewMaxFps},
      {"safe_memory", input.safe_memory},
      {"scratch_directory", work},
      {"stages", std::move(stages)},
      {"tile_size", input.tile_size},
  };
  return {{"data", std::move(data)}, {"type", "job_request"}};
}

// The keys both video variants write the same way.
json video_common(std::string_view job_id, const MediaItem& media, const std::string& output,
                  const StartBatchInput& input) {
  return {
      {"container", input.video_container},
      {"crf", input.video_crf},
      {"deflicker_window", input.deflicker_window},
      {"device", input.device},
      {"end_frame", nullptr},
      {"external_ffmpeg", input.external_ffmpeg_path},
      {"fps", nullptr},
      {"halo", input.halo},
      {"hdr_mode", input.video_hdr_mode},
      {"job_id", job_id},
      {"keyframe_interval", nullptr},
      {"neural_engine", input.neural_engine},
      {"output_scale", input.output_scale},
      {"output_video_path", output},
      {"precision", input.precision},
      {"preview_enabled", input.enable_live_preview},
      {"preview_max_dimension", kPreviewMaxDimension},
      {"preview_max_fps", kPreviewMaxFps},
      {"safe_memory", input.safe_memory},
      {"start_frame", nullptr},
      {"tile_size", input.tile_size},
      {"video_codec", input.video_codec},
      {"video_path", media.path},
  };
}

// Runs an image model on a video. No pre-stage is written, because preprocess_model refuses one
// for any task but "upscale".
json frame_by_frame_request(std::string_view job_id, const MediaItem& media,
                            const std::string& output, const StartBatchInput& input,
                            const ImageModelSelection& model) {
  json data = video_common(job_id, media, output, input);
  data["allow_unverified_checkpoint"] = input.allow_unsafe_pickle_model;
  data["bundle_dir"] = nullptr;
  data["deflicker"] = input.deflicker;
  data["face_fidelity"] = fidelity_of(input);
  data["face_model_path"] = optional_text(model.face_model_path);
  data["model_kind"] = "spandrel_image";
  data["model_path"] = model.model_path;
  // The temporal settings are zero here but still present, so both video variants carry these
  // keys.
  data["target_resolution"] = 0;
  data["temporal_overlap"] = 0;
  data["temporal_window"] = 0;
  return {{"data", std::move(data)}, {"type", "video_job_request"}};
}

// The requested resolution, or the short side of the source times the scale.
uint32_t temporal_target(const MediaItem& media, const StartBatchInput& input) {
  if (input.video_target_resolution != 0) return input.video_target_resolution;
  // The product is taken in 64 bits and capped before narrowing, so a huge scale cannot wrap round
  // to a small target. A 1920 by 1080 source at scale 2 gives 1080 * 2 = 2160.
  const uint64_t side = std::min(media.width, media.height);
  const uint64_t scaled = side * input.output_scale;
  return static_cast<uint32_t>(std::min<uint64_t>(scaled, std::numeric_limits<uint32_t>::max()));
}

json temporal_request(std::string_view job_id, const MediaItem& media, const std::string& output,
                      const StartBatchInput& input, const TemporalModelSelection& model) {
  json data = video_common(job_id, media, output, input);
  // Fixed to false even when the batch confirmed unsafe checkpoints, since a temporal model comes
  // from the catalog and not from a custom file.
  data["allow_unverified_checkpoint"] = false;
  // The bundle folder takes the place of a model file, and "model_path" stays empty. It is also
  // the text by which names_model can find this model, because "video_model_id" is not the key it
  // looks for.
  data["bundle_dir"] = model.bundle_dir;
  data["deflicker"] = false;
  data["face_model_path"] = nullptr;
  data["model_kind"] = model.engine_kind;
  data["model_path"] = "";
  data["target_resolution"] = temporal_target(media, input);
  data["temporal_overlap"] = model.temporal_overlap;
  data["temporal_window"] = model.temporal_window;
  data["video_low_memory"] = input.video_low_memory;
  data["video_model_id"] = model.video_model_id;
  return {{"data", std::move(data)}, {"type", "video_job_request"}};
}

}  // namespace

nlohmann::json build_job_request(std::string_view job_id, const MediaItem& media,
                                 const std::filesystem::path& output_path,
                                 const std::filesystem::path& work_dir,
                                 const StartBatchInput& input, const JobModelSelection& selection) {
  const std::string output = platform::path_to_text(output_path);
  // The variant is tested before the task: "video" alone does not tell the two video requests
  // apart. Once the temporal case has returned, the image alternative is the one left for
  // std::get.
  if (const auto* temporal = std::get_if<TemporalModelSelection>(&selection))
    return temporal_request(job_id, media, output, input, *temporal);
  const auto& image = std::get<ImageModelSelection>(selection);
  if (input.task == "video") return frame_by_frame_request(job_id, media, output, input, image);
  return image_request(job_id, media, output, platform::path_to_text(work_dir), input, image);
}

bool request_names_model(std::string_view request_json, std::string_view model_id,
                         std::string_view model_path) {
  // The namespace is spelled out because a bare json here would also find the nlohmann alias from
  // the unnamed namespace and be ambiguous.
  auto request = brivane::json::parse(request_json);
  return request && names_model(*request, model_id, model_path);
}

}  // namespace brivane
