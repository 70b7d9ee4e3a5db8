#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace brivane {

// Sends a named event with a JSON payload to every page of the application. Emitting never
// fails from the caller's view: with no page loaded the event is simply dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
  // The same with a payload already written as JSON text, which goes out as it stands (a
  // generic value would sort its members). Sinks that send text override it; the default reads
  // the text back into a value.
  virtual void emit_text(std::string_view name, std::string_view payload) {
    auto value = json::parse(payload);
    emit(name, value ? *value : nlohmann::json());
  }
};

}  // namespace brivane
