/*
 * Builds an output path from the media's stem, a suffix for the task and an extension, adding a
 * counter until the name is neither handed out before nor found on disk. No file is created here,
 * so the TakenNames shared between calls keeps two jobs apart before their outputs exist. A
 * separate helper reads the path back out of a request's JSON.
 */
#include "queue/output_naming.h"

#include <system_error>

#include "json/reader.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

std::string output_stem(std::string_view media_path) {
  std::string stem = fs::path(media_path).stem().native();
  return stem.empty() ? std::string("output") : stem;
}

// The task's suffix and the extension, without the dot.
std::pair<std::string, std::string> suffix_and_extension(const StartBatchInput& input) {
  if (input.task == "video") {
    // Without a target resolution the scale names the file: scale 2 gives _video_2x, while a
    // resolution of 1080 gives _video_1080px.
    if (input.video_model_id == "frame_by_frame" || input.video_target_resolution == 0)
      return {"_video_" + std::to_string(input.output_scale) + "x", input.video_container};
    return {"_video_" + std::to_string(input.video_target_resolution) + "px",
            input.video_container};
  }
  if (input.task == "denoise") return {"_denoised", input.output_format};
  return {"_upscaled_" + std::to_string(input.output_scale) + "x", input.output_format};
}

// Any entry counts, a dangling link included; a lookup that fails counts as free.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

fs::path unique_output_path(const fs::path& output_dir, std::string_view media_path,
                            const StartBatchInput& input, TakenNames& taken) {
  const std::string stem = output_stem(media_path);
  const auto [suffix, extension] = suffix_and_extension(input);
  const std::string base = stem + suffix;
  // The search resumes where the last one for this name ended. For a_upscaled_2x.png the first
  // call can return the plain name and store 1; if _1 is then on disk, the next call returns _2
  // and stores 3.
  uint64_t& next = taken.next_counter_[output_dir / (base + "." + extension)];
  for (uint64_t n = next;; ++n) {
    const std::string counter = n == 0 ? std::string() : "_" + std::to_string(n);
    fs::path candidate = output_dir / (base + counter + "." + extension);
    if (taken.contains(candidate) || entry_exists(candidate)) continue;
    next = n + 1;
    taken.add(candidate);
    return candidate;
  }
}

std::string request_output_path(std::string_view request_json) {
  auto request = json::parse(request_json);
  if (!request || !request->is_object()) return {};
  const auto data = request->find("data");
  if (data == request->end() || !data->is_object()) return {};
  // The first key holding a string wins, even an empty one; a value of another type falls through
  // to the second key.
  for (const char* key : {"output_path", "output_video_path"}) {
    const auto found = data->find(key);
    if (found != data->end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

}  // namespace brivane
