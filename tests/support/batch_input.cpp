/*
 * Builds the JSON input of an upscaling batch: one function lays the caller's changes over a full
 * set of fields, and the other goes through it with fixed changes for a checkpoint file.
 */
#include "support/batch_input.h"

namespace brivane::testing {

nlohmann::json batch_input(const std::vector<std::string>& media_ids,
                           const std::filesystem::path& output_directory,
                           const nlohmann::json& changes) {
  nlohmann::json in = {{"media_ids", media_ids},
                       {"batch_mode", true},
                       {"task", "upscale"},
                       {"model_id", "up4"},
                       {"video_model_id", "frame_by_frame"},
                       {"preprocess_model_id", ""},
                       {"custom_model_path", ""},
                       {"output_directory", output_directory.string()},
                       {"output_format", "png"},
                       {"output_scale", 4},
                       {"preserve_metadata", true},
                       {"jpeg_quality", 95},
                       {"device", "cpu"},
                       {"tile_size", 256},
                       {"halo", 32},
                       {"precision", "fp32"},
                       {"safe_memory", false},
                       {"deflicker", false},
                       {"deflicker_window", 3},
                       {"video_container", "mp4"},
                       {"video_crf", 18},
                       {"enable_face_model", false},
                       {"face_fidelity", 70},
                       {"enable_live_preview", true},
                       {"allow_unsafe_pickle_model", false}};
  // The merge is shallow and comes last, so a caller's field wins: a "tile_size" of 32 replaces
  // 256, an unknown key is added, a nested object replaces the old value whole, and a null is
  // stored rather than removing the field. Changes that are not an object make update throw.
  in.update(changes);
  return in;
}

nlohmann::json checkpoint_batch_input(const std::vector<std::string>& media_ids,
                                      const std::filesystem::path& checkpoint,
                                      const std::filesystem::path& output_directory) {
  // Fields not named here keep the values above, so the device stays "cpu" and the precision
  // "fp32"; a new default there reaches these batches too.
  return batch_input(media_ids, output_directory,
                     {{"model_id", "__custom__"},
                      {"custom_model_path", checkpoint.string()},
                      {"output_scale", 2},
                      {"preserve_metadata", false},
                      {"tile_size", 32},
                      {"halo", 4},
                      {"enable_live_preview", false}});
}

}  // namespace brivane::testing
