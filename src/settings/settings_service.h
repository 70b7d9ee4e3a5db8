#pragma once

// Saving the settings document from the application state, and the three operations through
// which the page changes the stored settings and recipes.

#include <string>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "settings/settings_records.h"

namespace brivane {

inline constexpr std::size_t kMaxRecipes = 100;

// Writes the state's current settings and recipes to settings.json. Refused with a Config error
// while an existing settings.json does not load, so an unreadable file is never overwritten.
Status save_settings_document(AppState& state);

// Each holds the queue-runner lock for its whole run and is refused while an update is being
// installed. The change is made in memory first; a failed write does not undo it.
Status save_settings(AppState& state, UiSettings settings);
// Adds the recipe or replaces the stored one with its id, then rebuilds the native menu and
// emits "state-changed".
Status save_recipe(AppState& state, AppHandle& app, Recipe recipe);
// Removes every recipe with this id (none is no error), then as save_recipe.
Status delete_recipe(AppState& state, AppHandle& app, const std::string& id);

}  // namespace brivane
