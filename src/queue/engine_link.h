#pragma once

#include <nlohmann/json.hpp>

#include "base/app_error.h"

namespace brivane {

// The queue's way to the inference engine. The engine client implements it; the queue never
// depends on the engine itself.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  // Queues one request ({"type", "data"}) for the engine without waiting for an answer.
  virtual Status send(const nlohmann::json& request) = 0;
};

// The link while no engine process runs: every request is refused.
class NoEngineLink final : public EngineLink {
 public:
  Status send(const nlohmann::json&) override {
    return fail(AppError::worker("the inference engine is not ready"));
  }
};

}  // namespace brivane
