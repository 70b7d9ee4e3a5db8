#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace brivane {

// Sends a named event with a JSON payload to every page of the application. Emitting never
// fails from the caller's view: with no page loaded the event is simply dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace brivane
