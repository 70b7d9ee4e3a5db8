#include "settings/settings_document.h"

#include <cstdint>

#include "base/path_join.h"
#include "json/reader.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_validation.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void take_text(const nlohmann::json& legacy, const char* key, std::string& field) {
  const auto* v = member(legacy, key);
  if (v && v->is_string()) field = v->get<std::string>();
}

void take_flag(const nlohmann::json& legacy, const char* key, bool& field) {
  const auto* v = member(legacy, key);
  if (v && v->is_boolean()) field = v->get<bool>();
}

// Only digits in the file: no sign, fraction or exponent, and within 64 bits (the reader keeps
// exactly those as unsigned integers).
std::optional<uint64_t> whole_number(const nlohmann::json& legacy, const char* key) {
  const auto* v = member(legacy, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

void take_number(const nlohmann::json& legacy, const char* key, uint32_t& field) {
  // The older file had no range rules. A number the settings rules refuse keeps the default:
  // taken as it is, it would make every later save of the settings fail.
  if (auto n = whole_number(legacy, key); n && numeric_setting_accepts(key, *n))
    field = static_cast<uint32_t>(*n);
}

// A path of the older file is taken only when empty or whole: a relative one would be resolved
// against wherever the program was started, and the settings command refuses it.
void take_path(const nlohmann::json& legacy, const char* key, std::string& field) {
  const auto* v = member(legacy, key);
  if (!v || !v->is_string()) return;
  const std::string& path = v->get_ref<const std::string&>();
  if (path.empty() || check_path_argument(key, path)) field = path;
}

// The same for the one text the settings rules judge.
void take_precision(const nlohmann::json& legacy, UiSettings& s) {
  std::string precision = s.precision;
  take_text(legacy, "precision", precision);
  if (precision == "fp32" || precision == "fp16" || precision == "bf16") s.precision = precision;
}

// The flat settings file of older versions: a few top-level members, each taken on its own.
void import_legacy_settings(const fs::path& path, UiSettings& s) {
  auto bytes = platform::read_file(path);
  if (!bytes) return;
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& legacy = *parsed;
  take_text(legacy, "selected_model_id", s.selected_model_id);
  take_path(legacy, "custom_model_path", s.custom_model_path);
  take_path(legacy, "output_directory", s.output_directory);
  take_number(legacy, "output_scale", s.output_scale);
  take_number(legacy, "jpeg_quality", s.jpeg_quality);
  take_number(legacy, "tile_size", s.tile_size);
  take_number(legacy, "halo", s.halo);
  take_flag(legacy, "preserve_metadata", s.preserve_metadata);
  take_flag(legacy, "safe_memory", s.safe_memory);
  take_text(legacy, "device_id", s.device_id);
  take_precision(legacy, s);
  if (auto index = whole_number(legacy, "format_index")) {
    static constexpr const char* kFormats[] = {"png", "jpg", "tif", "webp"};
    s.output_format = *index < std::size(kFormats) ? kFormats[*index] : "png";
  }
}

// Stored settings from before the automatic codec choice: an explicit "av1" becomes "auto"
// once; the flag keeps a later explicit "av1" from being changed again.
void migrate_video_codec(UiSettings& s) {
  if (s.automatic_video_format) return;
  s.automatic_video_format = true;
  if (s.video_codec == "av1") s.video_codec = default_auto_choice();
}

}  // namespace

Result<SettingsDocument> settings_document_from_json(std::string_view bytes) {
  return json::from_json<SettingsDocument>(bytes);
}

std::string settings_document_to_json(const SettingsDocument& document) {
  return json::to_json(document, json::Style::Indented);
}

std::optional<SettingsDocument> load_settings_document(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto document = settings_document_from_json(*bytes);
  if (!document || document->schema_version != kSettingsSchemaVersion) return std::nullopt;
  return std::move(*document);
}

bool settings_need_recovery(const fs::path& path) {
  if (!platform::path_exists(path)) return false;
  return !load_settings_document(path).has_value();
}

LoadedSettings load_or_import_settings(const AppPaths& paths) {
  auto document = load_settings_document(paths.settings_path);
  // With the document gone but its previous copy intact, that copy is the last saved state:
  // starting from defaults instead would let the next save overwrite every recipe.
  if (!document && !platform::path_exists(paths.settings_path))
    document = load_settings_document(previous_sibling(paths.settings_path));
  if (document) {
    migrate_video_codec(document->ui);
    return {std::move(document->ui), std::move(document->recipes)};
  }
  LoadedSettings loaded{default_ui_settings(), {}};
  loaded.settings.output_directory = platform::path_to_text(paths.default_output_dir);
  import_legacy_settings(paths.legacy_settings_path, loaded.settings);
  return loaded;
}

}  // namespace brivane
