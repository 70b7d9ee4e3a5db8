#pragma once

// Placeholder until the editing records land.
#include <vector>

#include "base/app_error.h"
#include "host/app_paths.h"
#include "json/record.h"

namespace brivane {

struct EditModel {};
constexpr auto json_record(json::Tag<EditModel>) {
  return json::record<EditModel>("EditModel");
}

// The built-in editing models with their installed state.
inline Result<std::vector<EditModel>> load_edit_models(const AppPaths&) {
  return std::vector<EditModel>{};
}

}  // namespace brivane
