#pragma once

// The Edit action's rules and request: the argument of start_edit, the checks on its values,
// the result's name and the edit_job_request that the engine carries out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane {

// The argument of start_edit: an object, or an array of its ten values in declaration order.
struct StartEditInput {
  std::string media_id;
  std::string model_id;
  std::string prompt;
  std::string runtime_path;
  std::string device;
  uint32_t max_dimension = 0;
  uint32_t steps = 0;
  uint32_t seed = 0;
  bool accepted_terms = false;
  std::string output_directory;

  bool operator==(const StartEditInput&) const = default;
};

constexpr auto json_record(json::Tag<StartEditInput>) {
  using I = StartEditInput;
  using json::field;
  return json::record<I>("StartEditInput", field("media_id", &I::media_id),
                         field("model_id", &I::model_id), field("prompt", &I::prompt),
                         field("runtime_path", &I::runtime_path), field("device", &I::device),
                         field("max_dimension", &I::max_dimension), field("steps", &I::steps),
                         field("seed", &I::seed), field("accepted_terms", &I::accepted_terms),
                         field("output_directory", &I::output_directory))
      .with_array_form();
}

inline constexpr std::string_view kEditPromptMessage =
    "Describe the edit in 1\u20134000 characters.";
inline constexpr std::string_view kEditLimitsMessage = "Invalid edit size, step count, or seed.";
inline constexpr std::string_view kEditDeviceMessage =
    "Select Apple Silicon Metal or a CUDA/ROCm GPU for editing.";
inline constexpr std::string_view kEditTermsMessage =
    "Review and accept the editing model's license first.";
inline constexpr std::string_view kEditNotInstalledMessage =
    "Download all components of the editing model first.";

// The message of the first rule the input breaks (prompt, size/steps/seed, device, licence,
// installed), or nothing.
std::optional<std::string_view> validate_edit_input(const StartEditInput& input,
                                                    bool terms_acceptance_required, bool installed);

// Whether the engine described itself with the "image_edit" feature.
bool engine_supports_editing(const std::vector<std::string>& features);

// "<stem>_brivane_edit_<first 8 characters of the job id>.png". The stem is the last component
// of the media path without its last extension; a name without a dot, or whose only dot leads
// it, is taken whole.
std::string edit_output_name(std::string_view media_path, std::string_view job_id);

// What the request names besides the input's own values.
struct EditJobPlan {
  std::string job_id;
  std::string model_id;
  std::filesystem::path bundle_dir;
  std::string image_path;
  std::filesystem::path output_path;
  std::filesystem::path runtime_path;
};

// The stored request: compact, keys in ascending byte order at both levels. The scratch keys
// are added only when the runner sends it.
std::string edit_job_request_text(const StartEditInput& input, const EditJobPlan& plan);

}  // namespace brivane
