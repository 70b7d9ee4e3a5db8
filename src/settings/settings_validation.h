#pragma once

// Content rules for settings and recipe stage lists. Each check answers with the first rule
// that fails, as a Validation error whose message is shown to the user unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "settings/settings_records.h"

namespace brivane {

Status validate_settings(const UiSettings& settings);

// The paths that are used as stored, each when set (blank means none chosen; for the custom
// checkpoint only empty text does): the custom checkpoint, the output folder and the FFmpeg
// program must pass check_path_argument, which names the field. Runs after validate_settings,
// whose own rule judges the FFmpeg path first. Where a batch uses the checkpoint it is judged
// again, with the file itself.
Status check_settings_paths(const UiSettings& settings);
// The same for a recipe's custom checkpoint, when it names one.
Status check_recipe_paths(const Recipe& recipe);

// The first numeric setting, in the range rule's order, whose value is outside its range, by
// its field name; none when all are in range.
std::optional<std::string_view> first_numeric_setting_out_of_range(const UiSettings& settings);
// Whether the numeric setting named `field` accepts `value` (a value beyond 32 bits never);
// false for a name that is no numeric setting.
bool numeric_setting_accepts(std::string_view field, uint64_t value);
Status validate_recipe_stages(const Recipe& recipe);

// Every entry is "jpeg", "blur", "noise" or "faces"; repeats are allowed.
bool is_supported_fix_list(const std::vector<std::string>& fixes);

// The position of the first "upscale" kind.
std::optional<std::size_t> first_upscale_stage(const std::vector<std::string>& kinds);
// An upscale plan: at most one restoring stage before the single upscale, at most one face
// stage after it.
bool upscale_stage_order_ok(const std::vector<std::string>& kinds, std::size_t upscale_at);

// The first recipe whose id equals `id` byte for byte, to be replaced in place; null if none.
Recipe* find_recipe_by_id(std::vector<Recipe>& recipes, std::string_view id);

}  // namespace brivane
