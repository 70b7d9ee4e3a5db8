#pragma once

// Placeholder until the settings records land: the state and the snapshot already carry them.
#include "json/record.h"

namespace brivane {

struct UiSettings {
  bool operator==(const UiSettings&) const = default;
};
struct Recipe {
  bool operator==(const Recipe&) const = default;
};

constexpr auto json_record(json::Tag<UiSettings>) { return json::record<UiSettings>("UiSettings"); }
constexpr auto json_record(json::Tag<Recipe>) { return json::record<Recipe>("Recipe"); }

}  // namespace brivane
