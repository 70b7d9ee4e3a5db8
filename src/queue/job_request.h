#pragma once

// The engine request of one job: "job_request" for images, "video_job_request" frame by frame
// or temporal. Built once when the job is queued and stored as its text; the runner adds the
// scratch folders to the copy it sends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "queue/batch_input.h"
#include "queue/work_queue.h"

namespace brivane {

// A restoration model run before the upscaler.
struct PreprocessSelection {
  std::string model_id;
  std::string model_path;  // empty when the catalog records no installed path
  std::string kind;        // "deblock" or "restore"

  bool operator==(const PreprocessSelection&) const = default;
};

// Every task but a temporal video: one image model, with an optional pre-stage and face stage.
struct ImageModelSelection {
  std::string model_id;  // a catalog id or "__custom__"
  std::string model_path;
  std::string pair_with;  // the face companion's id; empty for a custom checkpoint
  std::optional<PreprocessSelection> preprocess;
  std::optional<std::string> face_model_path;
  uint32_t scale = 0;  // the model's native scale; a custom checkpoint's requested scale

  bool operator==(const ImageModelSelection&) const = default;
};

// A catalog video model working on windows of frames.
struct TemporalModelSelection {
  std::string video_model_id;
  std::string engine_kind;
  std::string bundle_dir;  // empty when the catalog records no installed path
  uint32_t temporal_window = 0;
  uint32_t temporal_overlap = 0;

  bool operator==(const TemporalModelSelection&) const = default;
};

// The model choices of one batch once start_jobs accepted them; the same for every item.
using JobModelSelection = std::variant<ImageModelSelection, TemporalModelSelection>;

// The request of one item. Every object in it is sorted by key when written, so the text
// always opens with "data" and its "allow_unverified_checkpoint". Refuses nothing: the values
// were checked before.
nlohmann::json build_job_request(std::string_view job_id, const MediaItem& media,
                                 const std::filesystem::path& output_path,
                                 const std::filesystem::path& work_dir,
                                 const StartBatchInput& input, const JobModelSelection& selection);

// Whether a stored request (of any job kind, edits included) uses the model: a "model_id"
// member that equals `model_id`, or any text that equals the model's file `model_path` (a video
// request names its model by path only). An empty `model_path` matches nothing; a request that
// does not parse names nothing.
bool request_names_model(std::string_view request_json, std::string_view model_id,
                         std::string_view model_path);

}  // namespace brivane
