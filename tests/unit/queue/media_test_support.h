#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queue/engine_link.h"

namespace brivane::testing {

// Stands in for the engine: keeps every request, or refuses them all.
class RecordingLink : public EngineLink {
 public:
  explicit RecordingLink(bool refuse = false) : refuse_(refuse) {}
  Status send(const nlohmann::json& request) override {
    std::lock_guard<std::mutex> held(mutex_);
    requests_.push_back(request);
    if (refuse_) return fail(AppError::worker("the inference engine connection closed"));
    return {};
  }
  std::vector<nlohmann::json> requests() const {
    std::lock_guard<std::mutex> held(mutex_);
    return requests_;
  }
  // The media paths of the probe requests, in the order they were sent.
  std::vector<std::string> probed_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : requests()) paths.push_back(r["data"]["media_path"]);
    return paths;
  }

 private:
  bool refuse_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
};

// An empty file; the media rules look at names only.
inline std::filesystem::path touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path).put('x');
  return path;
}

// A folder of `count` images named img00000.jpg, img00001.jpg, ...
inline std::filesystem::path image_folder(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "img%05d.jpg", i);
    std::ofstream(folder / name);
  }
  return folder;
}

}  // namespace brivane::testing
