/*
 * Compiles the reading, writing and key matching of settings, recipes and recipe stages into
 * ordinary functions, so that a caller need not name the templates. Each one hands over to a json
 * template that follows the json_record description of its type, which is why a field is added or
 * changed there and not here. The two small default functions feed member initialisers of those
 * same types.
 */
#include "settings/settings_records.h"

namespace brivane {

// Initialises both UiSettings and Recipe, so a recipe stored without this key reads as "tone_map"
// too.
std::string default_video_hdr_mode() {
  return "tone_map";
}
std::string default_auto_choice() {
  return "auto";
}

UiSettings default_ui_settings() {
  return UiSettings{};
}

UiSettings ui_settings_missing_key_values() {
  UiSettings s;
  // The member initialiser is true, so without this line a record lacking the key would look
  // already migrated. A stored true still replaces it.
  s.automatic_video_format = false;
  return s;
}

// The parsed-value readers dispatch on the value's kind themselves (object, array, or a type
// error naming the record), so the object and array entry points share one body.
Result<UiSettings> ui_settings_from_json(std::string_view text) {
  return json::from_json<UiSettings>(text);
}
Result<UiSettings> ui_settings_from_value(const nlohmann::json& value) {
  return json::from_value<UiSettings>(value);
}
Result<UiSettings> ui_settings_from_array(const nlohmann::json& array) {
  return json::from_value<UiSettings>(array);
}

Result<Recipe> recipe_from_json(std::string_view text) {
  return json::from_json<Recipe>(text);
}
Result<Recipe> recipe_from_object(const nlohmann::json& object) {
  return json::from_value<Recipe>(object);
}
Result<Recipe> recipe_from_array(const nlohmann::json& array) {
  return json::from_value<Recipe>(array);
}

Result<RecipeStage> recipe_stage_from_json(std::string_view text) {
  return json::from_json<RecipeStage>(text);
}
Result<RecipeStage> recipe_stage_from_object(const nlohmann::json& object) {
  return json::from_value<RecipeStage>(object);
}
Result<RecipeStage> recipe_stage_from_array(const nlohmann::json& array) {
  return json::from_value<RecipeStage>(array);
}

void write_ui_settings(json::Writer& out, const UiSettings& settings) {
  json::write(out, settings);
}
void write_recipe(json::Writer& out, const Recipe& recipe) {
  json::write(out, recipe);
}
void write_recipe_stage(json::Writer& out, const RecipeStage& stage) {
  json::write(out, stage);
}

// Reordering the described fields shifts these results: today "interface_scale" gives 0 and
// "edit_seed" 40.
std::size_t match_ui_settings_field(std::string_view key) {
  return json::match_field<UiSettings>(key);
}
std::size_t match_recipe_field(std::string_view key) {
  return json::match_field<Recipe>(key);
}

}  // namespace brivane
