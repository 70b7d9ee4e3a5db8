#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "platform/process.h"

namespace brivane {

// The queue's way to the inference engine. The engine client implements it; the queue never
// depends on the engine itself.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  // Queues one request ({"type", "data"}) for the engine without waiting for an answer.
  virtual Status send(const nlohmann::json& request) = 0;
  // Makes `job_id` the engine's current job: removes the previous job's scratch folder, creates
  // this one's beside its output and names it in the request. Takes the active-job lock itself.
  virtual Status prepare_job_scratch(std::string_view job_id, nlohmann::json& request);
  // Removes the current job's scratch folder and clears the active-job record. Takes the
  // active-job lock itself.
  virtual Status finish_active_job();
  // The engine program prepared as its own process (program, launch arguments, environment),
  // not started; the playback converter appends its mode and files to it.
  virtual Result<platform::SpawnOptions> engine_command();
};

// Without an engine client nothing can be prepared for the engine.
inline Status EngineLink::prepare_job_scratch(std::string_view, nlohmann::json&) {
  return fail(AppError::worker("the inference engine is not ready"));
}
inline Status EngineLink::finish_active_job() {
  return fail(AppError::worker("the inference engine is not ready"));
}
inline Result<platform::SpawnOptions> EngineLink::engine_command() {
  return fail(AppError::worker("the packaged application is missing its bundled inference engine"));
}

// The link while no engine process runs: every request is refused.
class NoEngineLink final : public EngineLink {
 public:
  Status send(const nlohmann::json&) override {
    return fail(AppError::worker("the inference engine is not ready"));
  }
};

}  // namespace brivane
