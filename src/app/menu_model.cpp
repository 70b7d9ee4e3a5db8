/*
 * Builds the menu bar as one JSON array from fixed entries and the saved recipes, then hands it to
 * the application handle. The helpers each shape one kind of entry, and native_menu_model nests
 * them into menus without touching the application. Both functions that take the handle go through
 * that one model, so a change in the recipes replaces the whole bar, not just the Presets menu.
 */
#include "app/menu_model.h"

#include <string>
#include <string_view>

namespace brivane {

namespace {

using Json = nlohmann::json;

// Texts are taken whole, with their length: a recipe's id or name may hold any character, U+0000
// included, and the item must carry all of it.
Json item(std::string_view id, std::string_view label, std::string_view accelerator = {}) {
  // An omitted accelerator arrives as an empty view and becomes null, so the key is present in
  // every item.
  return {{"id", std::string(id)},
          {"label", std::string(label)},
          {"accelerator", accelerator.empty() ? Json(nullptr) : Json(std::string(accelerator))},
          {"enabled", true}};
}

// The doubled braces make an object with one key; a single pair would give the two-element array
// ["separator", true].
Json separator() {
  return {{"separator", true}};
}
Json predefined(const char* which) {
  return {{"predefined", which}};
}

Json menu(const char* label, Json items) {
  return {{"label", label}, {"items", std::move(items)}};
}

// Recipes continue the numbering of the two fixed presets: index 0 gets CmdOrCtrl+3 and index 6
// gets CmdOrCtrl+9, while an eighth recipe gets no entry.
Json presets_items(const std::vector<Recipe>& recipes) {
  Json items = Json::array({item("preset.quick", "Quick Preset (Fast)", "CmdOrCtrl+1"),
                            item("preset.best", "Best Quality Preset", "CmdOrCtrl+2")});
  // Without recipes the menu would otherwise end in a dangling separator.
  if (!recipes.empty()) items.push_back(separator());
  for (std::size_t k = 0; k < recipes.size() && k < kMenuRecipeCount; ++k) {
    // The longer prefix keeps recipe ids apart from the fixed ones: a recipe with the id "quick"
    // becomes "preset.recipe.quick", not "preset.quick".
    const std::string id = "preset.recipe." + recipes[k].id;
    const std::string accelerator = "CmdOrCtrl+" + std::to_string(k + 3);
    items.push_back(item(id, recipes[k].name, accelerator));
  }
  return items;
}

}  // namespace

nlohmann::json native_menu_model(const std::vector<Recipe>& recipes) {
  return Json::array({
      menu("File", Json::array({item("file.add-media", "Add Media…", "CmdOrCtrl+O"),
                                item("file.add-folder", "Add Folder…", "CmdOrCtrl+Shift+O"),
                                item("file.open-output", "Open Output Folder", "CmdOrCtrl+E"),
                                separator(), item("file.clear", "Clear Media Queue"), separator(),
                                item("file.start", "Start Processing", "CmdOrCtrl+R"),
                                item("file.cancel", "Cancel Job", "CmdOrCtrl+."), separator(),
                                item("file.integrations", "System Integrations…")})),
      menu("Presets", presets_items(recipes)),
      menu("View", Json::array({item("view.fit", "Fit to Window", "CmdOrCtrl+0"),
                                item("view.actual", "Actual Pixels (1:1)", "CmdOrCtrl+Alt+0"),
                                separator(), item("view.compare-original", "Show Original"),
                                item("view.compare-split", "Show Split Comparison"),
                                item("view.compare-enhanced", "Show Enhanced"), separator(),
                                item("view.models", "Models…", "CmdOrCtrl+Shift+M"), separator(),
                                item("view.refresh-hardware", "Refresh Hardware Status"),
                                item("view.performance", "Performance and Diagnostics…",
                                     "CmdOrCtrl+Shift+D")})),
      menu("Window", Json::array({predefined("minimize"), predefined("maximize"), separator(),
                                  predefined("close_window")})),
      menu("Help", Json::array({item("help.guide", "Brivane User Guide"),
                                item("help.github", "Brivane on GitHub"), separator(),
                                item("app.updates", "Check for Updates…")})),
  });
}

Status build_native_menu(AppHandle& app, const std::vector<Recipe>& recipes) {
  app.set_menu(native_menu_model(recipes));
  return {};
}

// The builder's error keeps its wording but not its kind: an Io error would come back as Config,
// with "I/O error: " in the middle of the text.
Status refresh_presets_menu(AppHandle& app, const std::vector<Recipe>& recipes) {
  if (auto built = build_native_menu(app, recipes); !built) {
    return fail(AppError::config("could not refresh the native presets menu: " +
                                 format_app_error(built.error())));
  }
  return {};
}

}  // namespace brivane
