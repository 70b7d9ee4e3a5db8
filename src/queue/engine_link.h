#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "platform/process.h"

namespace brivane {

// A fault of the job's own folders met while preparing it: its output folder is missing or
// read-only, or the working folder's name is too long. The job cannot run but the next one may.
struct JobFolderFault {
  std::string text;  // names the folder
};
// Nothing when the job is ready to send, or the job's own fault; the program's own faults (a
// poisoned lock, an earlier job's folder that cannot be removed) are errors of the call.
using JobPreparation = Result<std::optional<JobFolderFault>>;

// The queue's way to the inference engine. The engine client implements it; the queue never
// depends on the engine itself.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  // Queues one request ({"type", "data"}) for the engine without waiting for an answer.
  virtual Status send(const nlohmann::json& request) = 0;
  // Makes `job_id` the engine's current job: removes the previous job's scratch folder, creates
  // this one's beside its output and names it in the request. Takes the active-job lock itself.
  virtual JobPreparation prepare_job_scratch(std::string_view job_id, nlohmann::json& request);
  // Removes the current job's scratch folder and clears the active-job record, also when the
  // folder cannot be removed (it is given up; the error names it). Takes the active-job lock
  // itself.
  virtual Status finish_active_job();
  // The engine program prepared as its own process (program, launch arguments, environment),
  // not started; the playback converter appends its mode and files to it.
  virtual Result<platform::SpawnOptions> engine_command();
  // The probes of these files, or these jobs' requests, will not be asked for again (the files
  // left the list, the jobs ended before the engine was given them): copies still waiting their
  // turn are dropped, and they no longer hold the requests behind them back. withdraw_jobs is true
  // when a copy of a job's request was dropped and the engine has none: it never saw that job.
  virtual void withdraw_probes(const std::vector<std::string>& media_paths);
  virtual bool withdraw_jobs(const std::vector<std::string>& job_ids);
};

// Without an engine client nothing can be prepared for the engine.
inline JobPreparation EngineLink::prepare_job_scratch(std::string_view, nlohmann::json&) {
  return fail(AppError::worker("the inference engine is not ready"));
}
inline Status EngineLink::finish_active_job() {
  return fail(AppError::worker("the inference engine is not ready"));
}
inline void EngineLink::withdraw_probes(const std::vector<std::string>&) {}
inline bool EngineLink::withdraw_jobs(const std::vector<std::string>&) {
  return false;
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
