#pragma once

// The user's processing settings and saved recipes, and the settings document that holds both.
// Each record is described once below; its readers (from text and from a parsed value, object
// and array form), its writer and its field matcher all come from that description.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane {

std::string default_video_hdr_mode();  // "tone_map"
std::string default_auto_choice();     // "auto"

// The user's standing choices. The member initialisers are the defaults; value ranges are
// enforced by validate_settings, not by the readers.
struct UiSettings {
  uint32_t interface_scale = 100;
  bool batch_mode = false;
  std::string task;
  std::string selected_model_id;
  std::string selected_video_model_id = "frame_by_frame";
  std::string preprocess_model_id;
  std::string custom_model_path;
  uint32_t output_scale = 4;
  std::string output_directory;
  std::string output_format = "png";
  bool preserve_metadata = true;
  uint32_t jpeg_quality = 98;
  std::string device_id = "cpu";
  uint32_t tile_size = 256;
  uint32_t halo = 32;
  std::string precision = "fp32";
  bool safe_memory = false;
  bool deflicker = false;
  uint32_t deflicker_window = 3;
  std::string video_container = "mp4";
  std::string video_codec = default_auto_choice();
  // Marks that the one-time "av1" to "auto" codec migration has run (see the loader).
  bool automatic_video_format = true;
  std::string external_ffmpeg_path;
  std::string video_hdr_mode = default_video_hdr_mode();
  uint32_t video_target_resolution = 0;
  bool video_low_memory = true;
  uint32_t video_crf = 18;
  bool neural_engine = true;
  bool anonymous_update_count = true;
  bool enable_face_model = false;
  uint32_t face_fidelity = 70;
  bool enable_live_preview = true;
  bool allow_unsafe_pickle_model = false;
  std::string quality;
  std::string content = "photo";
  std::vector<std::string> fixes;
  std::map<std::string, std::string> preset_pins;
  std::string edit_model_id;
  uint32_t edit_max_dimension = 512;
  uint32_t edit_steps = 40;
  uint32_t edit_seed = 42;

  bool operator==(const UiSettings&) const = default;
};

UiSettings default_ui_settings();

// Where reading starts: the defaults, except that a stored record without
// `automatic_video_format` has not been through the codec migration yet.
UiSettings ui_settings_missing_key_values();

constexpr auto json_record(json::Tag<UiSettings>) {
  using S = UiSettings;
  return json::record<S>(
             "UiSettings", json::field("interface_scale", &S::interface_scale).defaulted(),
             json::field("batch_mode", &S::batch_mode).defaulted(),
             json::field("task", &S::task).defaulted(),
             json::field("selected_model_id", &S::selected_model_id).defaulted(),
             json::field("selected_video_model_id", &S::selected_video_model_id).defaulted(),
             json::field("preprocess_model_id", &S::preprocess_model_id).defaulted(),
             json::field("custom_model_path", &S::custom_model_path).defaulted(),
             json::field("output_scale", &S::output_scale).defaulted(),
             json::field("output_directory", &S::output_directory).defaulted(),
             json::field("output_format", &S::output_format).defaulted(),
             json::field("preserve_metadata", &S::preserve_metadata).defaulted(),
             json::field("jpeg_quality", &S::jpeg_quality).defaulted(),
             json::field("device_id", &S::device_id).defaulted(),
             json::field("tile_size", &S::tile_size).defaulted(),
             json::field("halo", &S::halo).defaulted(),
             json::field("precision", &S::precision).defaulted(),
             json::field("safe_memory", &S::safe_memory).defaulted(),
             json::field("deflicker", &S::deflicker).defaulted(),
             json::field("deflicker_window", &S::deflicker_window).defaulted(),
             json::field("video_container", &S::video_container).defaulted(),
             json::field("video_codec", &S::video_codec).defaulted(),
             json::field("automatic_video_format", &S::automatic_video_format).defaulted(),
             json::field("external_ffmpeg_path", &S::external_ffmpeg_path).defaulted(),
             json::field("video_hdr_mode", &S::video_hdr_mode).defaulted(),
             json::field("video_target_resolution", &S::video_target_resolution).defaulted(),
             json::field("video_low_memory", &S::video_low_memory).defaulted(),
             json::field("video_crf", &S::video_crf).defaulted(),
             json::field("neural_engine", &S::neural_engine).defaulted(),
             json::field("anonymous_update_count", &S::anonymous_update_count).defaulted(),
             json::field("enable_face_model", &S::enable_face_model).defaulted(),
             json::field("face_fidelity", &S::face_fidelity).defaulted(),
             json::field("enable_live_preview", &S::enable_live_preview).defaulted(),
             json::field("allow_unsafe_pickle_model", &S::allow_unsafe_pickle_model).defaulted(),
             json::field("quality", &S::quality).defaulted(),
             json::field("content", &S::content).defaulted(),
             json::field("fixes", &S::fixes).defaulted(),
             json::field("preset_pins", &S::preset_pins).defaulted(),
             json::field("edit_model_id", &S::edit_model_id).defaulted(),
             json::field("edit_max_dimension", &S::edit_max_dimension).defaulted(),
             json::field("edit_steps", &S::edit_steps).defaulted(),
             json::field("edit_seed", &S::edit_seed).defaulted())
      .with_array_form()
      .starting_from(&ui_settings_missing_key_values);
}

// One processing stage of a recipe.
struct RecipeStage {
  std::string kind;
  std::string model_id;
  std::optional<double> fidelity;

  bool operator==(const RecipeStage&) const = default;
};

constexpr auto json_record(json::Tag<RecipeStage>) {
  using S = RecipeStage;
  return json::record<S>("RecipeStage", json::field("kind", &S::kind),
                         json::field("model_id", &S::model_id),
                         json::field("fidelity", &S::fidelity).defaulted().omit_when_absent())
      .with_array_form();
}

// A named, saved set of processing choices. The first nine fields are required when a recipe
// is read; the member initialisers of the others are their values when absent.
struct Recipe {
  std::string id;
  std::string name;
  std::string task;
  std::string model_id;
  uint32_t output_scale = 0;
  uint32_t tile_size = 0;
  uint32_t halo = 0;
  std::string precision;
  bool safe_memory = false;
  std::string video_model_id;
  std::string custom_model_path;
  std::string output_format;
  std::optional<bool> preserve_metadata;
  std::optional<uint32_t> jpeg_quality;
  std::optional<bool> deflicker;
  std::optional<uint32_t> deflicker_window;
  std::string video_container;
  std::string video_codec;
  std::string video_hdr_mode = default_video_hdr_mode();
  uint32_t video_target_resolution = 0;
  bool video_low_memory = true;
  std::optional<uint32_t> video_crf;
  std::optional<bool> enable_face_model;
  std::optional<uint32_t> face_fidelity;
  std::vector<RecipeStage> stages;
  std::string quality;
  std::string content;
  std::vector<std::string> fixes;

  bool operator==(const Recipe&) const = default;
};

constexpr auto json_record(json::Tag<Recipe>) {
  using R = Recipe;
  return json::record<R>(
             "Recipe", json::field("id", &R::id), json::field("name", &R::name),
             json::field("task", &R::task), json::field("model_id", &R::model_id),
             json::field("output_scale", &R::output_scale), json::field("tile_size", &R::tile_size),
             json::field("halo", &R::halo), json::field("precision", &R::precision),
             json::field("safe_memory", &R::safe_memory),
             json::field("video_model_id", &R::video_model_id).defaulted(),
             json::field("custom_model_path", &R::custom_model_path).defaulted(),
             json::field("output_format", &R::output_format).defaulted(),
             json::field("preserve_metadata", &R::preserve_metadata).defaulted(),
             json::field("jpeg_quality", &R::jpeg_quality).defaulted(),
             json::field("deflicker", &R::deflicker).defaulted(),
             json::field("deflicker_window", &R::deflicker_window).defaulted(),
             json::field("video_container", &R::video_container).defaulted(),
             json::field("video_codec", &R::video_codec).defaulted(),
             json::field("video_hdr_mode", &R::video_hdr_mode).defaulted(),
             json::field("video_target_resolution", &R::video_target_resolution).defaulted(),
             json::field("video_low_memory", &R::video_low_memory).defaulted(),
             json::field("video_crf", &R::video_crf).defaulted(),
             json::field("enable_face_model", &R::enable_face_model).defaulted(),
             json::field("face_fidelity", &R::face_fidelity).defaulted(),
             json::field("stages", &R::stages).defaulted(),
             json::field("quality", &R::quality).defaulted(),
             json::field("content", &R::content).defaulted(),
             json::field("fixes", &R::fixes).defaulted())
      .with_array_form();
}

// The whole content of settings.json.
struct SettingsDocument {
  uint32_t schema_version = 1;
  UiSettings ui;
  std::vector<Recipe> recipes;

  bool operator==(const SettingsDocument&) const = default;
};

inline constexpr uint32_t kSettingsSchemaVersion = 1;

constexpr auto json_record(json::Tag<SettingsDocument>) {
  using D = SettingsDocument;
  return json::record<D>("SettingsDocument", json::field("schema_version", &D::schema_version),
                         json::field("ui", &D::ui), json::field("recipes", &D::recipes))
      .with_array_form();
}

// Readers. `*_from_json` reads one whole text (its failures carry a position and are never
// shown); `*_from_value` reads a parsed object or array and `*_from_array` a parsed array, with
// the messages a refused command argument shows.
Result<UiSettings> ui_settings_from_json(std::string_view text);
Result<UiSettings> ui_settings_from_value(const nlohmann::json& value);
Result<UiSettings> ui_settings_from_array(const nlohmann::json& array);
Result<Recipe> recipe_from_json(std::string_view text);
Result<Recipe> recipe_from_object(const nlohmann::json& object);
Result<Recipe> recipe_from_array(const nlohmann::json& array);
Result<RecipeStage> recipe_stage_from_json(std::string_view text);
Result<RecipeStage> recipe_stage_from_object(const nlohmann::json& object);
Result<RecipeStage> recipe_stage_from_array(const nlohmann::json& array);

// Writers into a compact (snapshot) or indented (settings document) output.
void write_ui_settings(json::Writer& out, const UiSettings& settings);
void write_recipe(json::Writer& out, const Recipe& recipe);
void write_recipe_stage(json::Writer& out, const RecipeStage& stage);

// The field's position in declaration order; 41 (UiSettings) or 28 (Recipe) for any other key.
std::size_t match_ui_settings_field(std::string_view key);
std::size_t match_recipe_field(std::string_view key);

}  // namespace brivane
