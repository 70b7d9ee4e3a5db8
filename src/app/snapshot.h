#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "editing/edit_records.h"
#include "engine/protocol.h"

namespace brivane {

// The whole state as the page sees it: a part-by-part copy, sharing nothing with the state
// but the media and job lists' JSON text, which the store keeps unchanged until it changes.
struct AppSnapshot {
  std::string app_version;
  uint32_t protocol_version = kProtocolVersion;
  CatalogManifest catalog;
  json::SharedFragment media;
  json::SharedFragment jobs;
  UiSettings settings;
  std::vector<Recipe> recipes;
  CapabilityInfo capabilities;
  std::optional<EngineInfo> engine;
  RuntimeStatus runtime;
  std::optional<BenchmarkResult> latest_benchmark;
  EditCatalog edit;
};

constexpr auto json_record(json::Tag<AppSnapshot>) {
  using S = AppSnapshot;
  return json::record<S>(
      "AppSnapshot", json::field("app_version", &S::app_version),
      json::field("protocol_version", &S::protocol_version), json::field("catalog", &S::catalog),
      json::field("media", &S::media), json::field("jobs", &S::jobs),
      json::field("settings", &S::settings), json::field("recipes", &S::recipes),
      json::field("capabilities", &S::capabilities), json::field("engine", &S::engine),
      json::field("runtime", &S::runtime), json::field("latest_benchmark", &S::latest_benchmark),
      json::field("edit", &S::edit));
}

// Copies each part under its own lock, one lock at a time. A poisoned lock or a store failure
// ends it with that error; no partial snapshot is returned.
Result<AppSnapshot> build_snapshot(AppState& state);

// The diagnostics summary: indented JSON without file paths or media names.
Result<std::string> diagnostic_summary(AppState& state);

}  // namespace brivane
