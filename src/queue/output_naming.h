#pragma once

// Output file names: the media file's stem, a suffix for the task, a counter when the name is
// taken, and the format's extension.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "queue/batch_input.h"

namespace brivane {

// The output paths that one start_jobs call may not hand out again: those given to earlier
// items of the batch and those that active jobs will still write. Paths are compared
// component by component.
class TakenNames {
 public:
  void add(std::filesystem::path path) { taken_.insert(std::move(path)); }
  bool contains(const std::filesystem::path& path) const { return taken_.count(path) != 0; }

 private:
  friend std::filesystem::path unique_output_path(const std::filesystem::path&, std::string_view,
                                                  const StartBatchInput&, TakenNames&);
  std::set<std::filesystem::path> taken_;
  // Per name without counter: the first counter not yet known to be taken or on disk. Within
  // one call names only ever become taken, so a batch of one stem does not retry every counter
  // for every item.
  std::map<std::filesystem::path, uint64_t> next_counter_;
};

// "beach_upscaled_4x.png", "beach_denoised.png", "clip_video_2x.mp4", "clip_video_2160px.mkv";
// then "_1", "_2", ... before the extension. A candidate is free when nothing exists at it (a
// dangling link counts as something; a lookup that fails counts as free) and it is not taken;
// the answer is added to the taken names.
std::filesystem::path unique_output_path(const std::filesystem::path& output_dir,
                                         std::string_view media_path, const StartBatchInput& input,
                                         TakenNames& taken);

// The output file that a stored request names ("output_path" or "output_video_path" of its
// "data"); empty when the text names none or is not a request.
std::string request_output_path(std::string_view request_json);

}  // namespace brivane
