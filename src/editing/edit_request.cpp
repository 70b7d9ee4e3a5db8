/*
 * Checks the values of an edit, names its output file and writes the request text stored for the
 * job. The licence flag and the installed state are passed in, so nothing here reads the disk or
 * shared state. The request joins the user's values with a plan of ids and paths that the caller
 * has settled beforehand.
 */
#include "editing/edit_request.h"

#include <algorithm>

#include "base/text.h"
#include "json/writer.h"
#include "platform/path_text.h"

namespace brivane {

namespace {

constexpr size_t kMaxPromptChars = 4000;
constexpr uint32_t kMaxEditSteps = 60;
constexpr uint32_t kMaxEditSeed = 2147483647;

// Refuses a prompt that is blank or holds a NUL character; one of exactly 4000 characters still
// passes.
bool prompt_ok(std::string_view prompt) {
  return !is_blank(prompt) && prompt.find('\0') == std::string_view::npos &&
         char_count(prompt) <= kMaxPromptChars;
}

}  // namespace

std::optional<std::string_view> validate_edit_input(const StartEditInput& input,
                                                    bool terms_acceptance_required,
                                                    bool installed) {
  if (!prompt_ok(input.prompt)) return kEditPromptMessage;
  const bool size_ok =
      input.max_dimension == 512 || input.max_dimension == 768 || input.max_dimension == 1024;
  // Zero steps, the field's default, is refused, while seed 0 is valid; the seed is unsigned and
  // needs only an upper bound.
  if (!size_ok || input.steps < 1 || input.steps > kMaxEditSteps || input.seed > kMaxEditSeed)
    return kEditLimitsMessage;
  // The exact device is checked against the engine's list later; here only its kind.
  if (input.device != "mps" && input.device != "cuda" && !input.device.starts_with("cuda:"))
    return kEditDeviceMessage;
  // Asked before the installed check, so a model that is neither accepted nor downloaded asks for
  // its licence first.
  if (terms_acceptance_required && !input.accepted_terms) return kEditTermsMessage;
  if (!installed) return kEditNotInstalledMessage;
  return std::nullopt;
}

bool engine_supports_editing(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "image_edit") != features.end();
}

std::string edit_output_name(std::string_view media_path, std::string_view job_id) {
  std::string_view name = media_path;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  // Searched after the folders are cut off, so a dot in a folder name is never taken for the start
  // of an extension.
  const size_t dot = name.rfind('.');
  // "/in/cat.tar.jpg" gives "cat.tar", and ".hidden" stays whole because its only dot is at
  // position 0.
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string out(stem);
  out += "_brivane_edit_";
  out += job_id.substr(0, 8);
  out += ".png";
  return out;
}

// The model id and the runtime path are taken from the plan, although the input has fields of the
// same names.
std::string edit_job_request_text(const StartEditInput& input, const EditJobPlan& plan) {
  // The default object keeps its keys sorted, which is the order the request is written in.
  const nlohmann::json request = {{"data",
                                   {{"accepted_terms", input.accepted_terms},
                                    {"bundle_dir", platform::path_to_text(plan.bundle_dir)},
                                    {"device", input.device},
                                    {"image_path", plan.image_path},
                                    {"job_id", plan.job_id},
                                    {"max_dimension", input.max_dimension},
                                    {"model_id", plan.model_id},
                                    {"output_path", platform::path_to_text(plan.output_path)},
                                    {"prompt", input.prompt},
                                    {"runtime_path", platform::path_to_text(plan.runtime_path)},
                                    {"seed", input.seed},
                                    {"steps", input.steps}}},
                                  {"type", "edit_job_request"}};
  return json::dump(request);
}

}  // namespace brivane
