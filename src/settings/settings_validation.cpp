/*
 * Decides whether settings and recipe stage lists may be stored, by comparing their values with
 * fixed lists, ranges and lengths. Settings go through grouped yes-or-no checks and a table of
 * numeric rules, which also answers questions about a single numeric field by name. A stage list
 * is first judged stage by stage, then as a sequence of kinds that must suit the recipe's task.
 * The functions keep no state and change nothing they are given, so a caller can run them before
 * it touches the stored data.
 */
#include "settings/settings_validation.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/path_join.h"
#include "base/text.h"

namespace brivane {

namespace {

// The match is exact, so "PNG" is not accepted where "png" is listed.
bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool one_of(uint32_t value, std::initializer_list<uint32_t> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool within(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

constexpr std::size_t kMaxFixes = 4;
constexpr std::size_t kMaxPresetPins = 64;
constexpr std::size_t kMaxPinBytes = 64;
constexpr std::size_t kMaxEditModelIdBytes = 64;
constexpr std::size_t kMaxFfmpegPathBytes = 4096;
constexpr uint32_t kMaxEditSeed = 2147483647;
constexpr std::size_t kMaxRecipeStages = 3;

// Runs whatever the task is, so an edit size of 600 refuses the settings even when the task is
// "upscale".
bool edit_ok(const UiSettings& s) {
  return one_of(s.edit_max_dimension, {512, 768, 1024}) && s.edit_steps <= 60 &&
         s.edit_seed <= kMaxEditSeed && s.edit_model_id.size() <= kMaxEditModelIdBytes;
}

bool presets_ok(const UiSettings& s) {
  if (!one_of(s.quality, {"", "best", "quick", "custom"})) return false;
  if (!one_of(s.content, {"", "photo", "illustration"})) return false;
  // Repeats count towards the limit: "jpeg" twice with "blur" and "noise" makes four and passes,
  // while a fifth entry fails.
  if (s.fixes.size() > kMaxFixes || !is_supported_fix_list(s.fixes)) return false;
  if (s.preset_pins.size() > kMaxPresetPins) return false;
  return std::all_of(s.preset_pins.begin(), s.preset_pins.end(), [](const auto& pin) {
    return pin.first.size() <= kMaxPinBytes && pin.second.size() <= kMaxPinBytes;
  });
}

// Empty text is refused here, whereas a recipe may leave its format, container or codec empty.
bool output_ok(const UiSettings& s) {
  return one_of(s.output_format, {"png", "jpg", "tif", "webp"}) &&
         one_of(s.video_container, {"mp4", "mkv"}) &&
         one_of(s.video_codec, {"av1", "vp9", "auto", "ffv1", "h264", "hevc"}) &&
         one_of(s.video_hdr_mode, {"tone_map", "preserve"}) &&
         one_of(s.precision, {"fp32", "fp16", "bf16"});
}

// A std::string can hold a zero byte, but a C-style call would stop reading there and see a
// shorter path than the one stored.
bool ffmpeg_path_ok(const std::string& path) {
  return path.size() <= kMaxFfmpegPathBytes && path.find('\0') == std::string::npos;
}

// The numeric settings and their ranges, in the order the range rule checks them.
struct NumericRule {
  std::string_view field;
  // A pointer to member lets one table entry read its field from whichever settings object is
  // being checked.
  uint32_t UiSettings::*member;
  // A plain function pointer suffices because the lambdas capture nothing, which also lets the
  // table be constexpr.
  bool (*accepts)(uint32_t);
};
// The order decides which field is reported: with halo 300 and video_crf 60 both out of range,
// "halo" is named.
constexpr NumericRule kNumericRules[] = {
    {"output_scale", &UiSettings::output_scale, [](uint32_t v) { return within(v, 1, 8); }},
    {"tile_size", &UiSettings::tile_size, [](uint32_t v) { return within(v, 32, 2048); }},
    {"halo", &UiSettings::halo, [](uint32_t v) { return v <= 256; }},
    {"deflicker_window", &UiSettings::deflicker_window, [](uint32_t v) { return within(v, 1, 9); }},
    {"video_crf", &UiSettings::video_crf, [](uint32_t v) { return v <= 51; }},
    {"jpeg_quality", &UiSettings::jpeg_quality, [](uint32_t v) { return within(v, 1, 100); }},
    {"face_fidelity", &UiSettings::face_fidelity, [](uint32_t v) { return v <= 100; }},
    {"video_target_resolution", &UiSettings::video_target_resolution,
     [](uint32_t v) {
       return one_of(v, {0, 256, 512, 720, 1080, 1440, 2160});
     }},
};

bool stage_ok(const RecipeStage& stage) {
  // The kind alone is not enough; every stage has to name a model.
  if (is_blank(stage.model_id)) return false;
  if (!one_of(stage.kind, {"video", "face_restore", "deblock", "restore", "upscale"})) return false;
  // A NaN compares false both ways, so it fails here too.
  if (stage.fidelity && !(*stage.fidelity >= 0.0 && *stage.fidelity <= 1.0)) return false;
  return true;
}

bool kinds_fit_task(const std::string& task, const std::vector<std::string>& kinds) {
  using Kinds = std::vector<std::string>;
  // Whole lists are compared, so order and length count: "face_restore" before "video" fails, as
  // does "video" twice.
  if (task == "video") return kinds == Kinds{"video"} || kinds == Kinds{"video", "face_restore"};
  if (task == "denoise") return kinds == Kinds{"restore"};
  if (task == "upscale") {
    auto at = first_upscale_stage(kinds);
    // The position is read only when an upscale stage was found; a list without one fails before
    // that.
    return at && upscale_stage_order_ok(kinds, *at);
  }
  return false;
}

}  // namespace

Status validate_settings(const UiSettings& s) {
  if (!one_of(s.interface_scale, {100, 110, 125}))
    return fail(validation_error("interface scale must be 100, 110, or 125 percent"));
  if (!one_of(s.task, {"", "edit", "video", "upscale", "denoise"}))
    return fail(validation_error("unknown task"));
  if (!edit_ok(s))
    return fail(validation_error("unsupported edit size, step count, seed or model"));
  if (!presets_ok(s))
    return fail(validation_error("unsupported quality, content, fix, or preset pin setting"));
  if (!output_ok(s)) return fail(validation_error("unsupported output or precision setting"));
  // Comes after output_ok, so both values are known ones by now. With "ffv1", "mp4" is refused
  // although each is accepted on its own.
  if (s.video_codec == "ffv1" && s.video_container != "mkv")
    return fail(validation_error("Lossless FFV1 video requires the MKV container."));
  if (!ffmpeg_path_ok(s.external_ffmpeg_path))
    return fail(validation_error("the external FFmpeg path is invalid"));
  // The field is named so that a value the user cannot see on the page can still be found.
  if (auto field = first_numeric_setting_out_of_range(s)) {
    return fail(
        validation_error("one or more numeric settings are out of range: " + std::string(*field)));
  }
  return {};
}

Status check_settings_paths(const UiSettings& s) {
  // No checkpoint chosen is empty text; anything else is a path the engine will be given.
  if (!s.custom_model_path.empty())
    TRY(check_path_argument("custom_model_path", s.custom_model_path));
  if (!is_blank(s.output_directory))
    TRY(check_path_argument("output_directory", s.output_directory));
  if (!is_blank(s.external_ffmpeg_path))
    TRY(check_path_argument("external_ffmpeg_path", s.external_ffmpeg_path));
  return {};
}

Status check_recipe_paths(const Recipe& recipe) {
  if (!recipe.custom_model_path.empty())
    TRY(check_path_argument("custom_model_path", recipe.custom_model_path));
  return {};
}

// The returned name views a string literal in the table, so it stays valid after the settings
// object is gone.
std::optional<std::string_view> first_numeric_setting_out_of_range(const UiSettings& settings) {
  for (const NumericRule& rule : kNumericRules)
    if (!rule.accepts(settings.*rule.member)) return rule.field;
  return std::nullopt;
}

bool numeric_setting_accepts(std::string_view field, uint64_t value) {
  // Must come before the cast, which keeps only the low 32 bits: 4294967552 would turn into 256
  // and pass as a tile_size.
  if (value > UINT32_MAX) return false;
  for (const NumericRule& rule : kNumericRules)
    if (rule.field == field) return rule.accepts(static_cast<uint32_t>(value));
  return false;
}

Status validate_recipe_stages(const Recipe& recipe) {
  // Stages are optional, so a recipe without them passes for any task.
  if (recipe.stages.empty()) return {};
  const auto unbounded = [] {
    return fail(validation_error("recipe contains an invalid or unbounded stage list"));
  };
  // Three is also the longest plan accepted below, such as "restore", "upscale", "face_restore".
  if (recipe.stages.size() > kMaxRecipeStages) return unbounded();
  std::vector<std::string> kinds;
  for (const auto& stage : recipe.stages) {
    if (!stage_ok(stage)) return unbounded();
    // Kinds are collected in stage order, because the task check depends on their sequence.
    kinds.push_back(stage.kind);
  }
  if (!kinds_fit_task(recipe.task, kinds))
    return fail(validation_error("recipe stages do not match the selected task or stage order"));
  return {};
}

// An empty list passes, which means no fixes are chosen.
bool is_supported_fix_list(const std::vector<std::string>& fixes) {
  return std::all_of(fixes.begin(), fixes.end(), [](const std::string& fix) {
    return one_of(fix, {"jpeg", "blur", "noise", "faces"});
  });
}

std::optional<std::size_t> first_upscale_stage(const std::vector<std::string>& kinds) {
  auto it = std::find(kinds.begin(), kinds.end(), "upscale");
  if (it == kinds.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kinds.begin());
}

bool upscale_stage_order_ok(const std::vector<std::string>& kinds, std::size_t upscale_at) {
  // Besides refusing an empty list, this keeps the index below in bounds and the later subtraction
  // from wrapping around.
  if (kinds.empty() || upscale_at >= kinds.size()) return false;
  // The count rules out a second upscale anywhere, and the second test confirms that the caller's
  // position is really the upscale stage.
  if (std::count(kinds.begin(), kinds.end(), "upscale") != 1 || kinds[upscale_at] != "upscale")
    return false;
  if (upscale_at > 1) return false;
  if (upscale_at == 1 && !one_of(kinds[0], {"deblock", "restore"})) return false;
  // For "deblock", "upscale", "face_restore" the upscale is at 1, so 3 - 1 - 1 leaves one stage
  // after it, and that one must be "face_restore".
  const std::size_t after = kinds.size() - upscale_at - 1;
  return after == 0 || (after == 1 && kinds.back() == "face_restore");
}

// The pointer refers into the vector, so it is good only until an element is added or removed.
// Where the list is shared, keep its lock held while using the pointer, as save_recipe does.
Recipe* find_recipe_by_id(std::vector<Recipe>& recipes, std::string_view id) {
  auto it =
      std::find_if(recipes.begin(), recipes.end(), [id](const Recipe& r) { return r.id == id; });
  return it == recipes.end() ? nullptr : &*it;
}

}  // namespace brivane
