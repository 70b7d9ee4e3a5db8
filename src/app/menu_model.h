#pragma once

// The native menu bar as plain data. The shell turns the model into its own menus; every item
// with an id sends that id to the page when chosen.
//
// The model is an array of menus {"label", "items"}; an item is one of
//   {"id", "label", "accelerator" (text or null), "enabled"}
//   {"separator": true}
//   {"predefined": "minimize" | "maximize" | "close_window"}

#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "host/app_handle.h"
#include "settings/settings_records.h"

namespace brivane {

// At most this many recipes get a Presets entry (CmdOrCtrl+3 to CmdOrCtrl+9).
inline constexpr std::size_t kMenuRecipeCount = 7;

// File, Presets (with the first seven recipes, in stored order), View, Window, Help.
nlohmann::json native_menu_model(const std::vector<Recipe>& recipes);

// Builds the whole menu bar and installs it in place of the current one.
Status build_native_menu(AppHandle& app, const std::vector<Recipe>& recipes);

// As build_native_menu; a failure becomes Config "could not refresh the native presets menu: "
// followed by the builder's error.
Status refresh_presets_menu(AppHandle& app, const std::vector<Recipe>& recipes);

}  // namespace brivane
