/*
 * Runs tables of cases through validate_settings and validate_recipe_stages and compares the exact
 * refusal text, with an empty string standing for acceptance. Each settings case starts from
 * default_ui_settings() and changes only what it is about, so the defaults must pass on their own
 * or the accepted rows fail too. Each recipe case fills a fresh Recipe with a task and a list of
 * stages. A refusal must also be of kind Validation. The last test calls the helpers for fix
 * lists, stage position and lookup by id directly.
 */
#include "settings/settings_validation.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brivane {
namespace {

// These texts are compared whole, so a change of wording in the validator must be made here too.
// One text can cover several fields: kEdit stands for steps, seed, size and model alike.
const std::string kScale = "interface scale must be 100, 110, or 125 percent";
const std::string kTask = "unknown task";
const std::string kEdit = "unsupported edit size, step count, seed or model";
const std::string kPreset = "unsupported quality, content, fix, or preset pin setting";
const std::string kOutput = "unsupported output or precision setting";
const std::string kFfv1 = "Lossless FFV1 video requires the MKV container.";
const std::string kFfmpeg = "the external FFmpeg path is invalid";
// Only the start of the message: the cases append a colon and the name of the refused field, as in
// "...out of range: halo".
const std::string kNumbers = "one or more numeric settings are out of range";

// One row of the table: `change` edits a settings record that already holds the defaults, so a
// refusal comes from the edited fields.
struct SettingsCase {
  const char* name;
  std::function<void(UiSettings&)> change;
  std::string error;  // empty: accepted
};

// Builds `count` pins with distinct keys, each the decimal index padded with 'k'. pins(1, 65, 1)
// gives one key of "0" and 64 times 'k' with the value "v"; pins(1, 1, 65) gives the key "0" with
// a value of 65 bytes.
std::map<std::string, std::string> pins(std::size_t count, std::size_t key_bytes = 8,
                                        std::size_t value_bytes = 8) {
  std::map<std::string, std::string> out;
  // The loop counts the keys in the map, not the rounds, so the result has exactly `count`
  // entries.
  for (std::size_t i = 0; out.size() < count; ++i) {
    std::string key = std::to_string(i);
    // The larger of the two lengths is used so that padding never cuts digits off. With key_bytes
    // 1, index 10 would otherwise shrink to "1" and collide with an earlier key, and the loop
    // could not get past ten entries.
    key.resize(std::max(key_bytes, key.size()), 'k');
    out[key] = std::string(value_bytes, 'v');
  }
  return out;
}

TEST(ValidateSettings, RulesBoundariesAndOrder) {
  // Limits are tested in pairs, the last accepted value beside the first refused one: 60 and 61
  // steps, or 4096 and 4097 path bytes. The path with a NUL passes its length of 16 explicitly,
  // because a plain literal would end at the NUL and become the ordinary path "/usr/bin".
  const std::vector<SettingsCase> cases = {
      {"defaults", [](UiSettings&) {}, ""},
      {"scale 110", [](UiSettings& s) { s.interface_scale = 110; }, ""},
      {"scale 125", [](UiSettings& s) { s.interface_scale = 125; }, ""},
      {"scale 90", [](UiSettings& s) { s.interface_scale = 90; }, kScale},
      {"the first failing rule decides",
       [](UiSettings& s) {
         // Three rules are broken at once here: scale, task and tile size. Only the scale text may
         // come back, which fixes both the order of the rules and that checking stops at the first
         // failure.
         s.interface_scale = 105;
         s.task = "paint";
         s.tile_size = 0;
       },
       kScale},
      {"task edit", [](UiSettings& s) { s.task = "edit"; }, ""},
      {"task in another case", [](UiSettings& s) { s.task = "Upscale"; }, kTask},
      {"task photo", [](UiSettings& s) { s.task = "photo"; }, kTask},
      {"steps 0", [](UiSettings& s) { s.edit_steps = 0; }, ""},
      {"steps 60", [](UiSettings& s) { s.edit_steps = 60; }, ""},
      {"steps 61", [](UiSettings& s) { s.edit_steps = 61; }, kEdit},
      {"seed 2147483647", [](UiSettings& s) { s.edit_seed = 2147483647; }, ""},
      {"seed 2147483648", [](UiSettings& s) { s.edit_seed = 2147483648u; }, kEdit},
      {"edit size 768", [](UiSettings& s) { s.edit_max_dimension = 768; }, ""},
      {"edit size 640", [](UiSettings& s) { s.edit_max_dimension = 640; }, kEdit},
      {"edit model 64 bytes", [](UiSettings& s) { s.edit_model_id = std::string(64, 'm'); }, ""},
      {"edit model 65 bytes", [](UiSettings& s) { s.edit_model_id = std::string(65, 'm'); }, kEdit},
      {"edit rules apply to other tasks",
       [](UiSettings& s) {
         // The task is set explicitly, so the case holds even if the default task changes. 99
         // steps are refused although nothing is being edited.
         s.task = "upscale";
         s.edit_steps = 99;
       },
       kEdit},
      {"quality custom", [](UiSettings& s) { s.quality = "custom"; }, ""},
      {"quality fast", [](UiSettings& s) { s.quality = "fast"; }, kPreset},
      {"content empty", [](UiSettings& s) { s.content = ""; }, ""},
      {"content Photo", [](UiSettings& s) { s.content = "Photo"; }, kPreset},
      {"a fix twice",
       [](UiSettings& s) {
         // Repeating a fix is accepted; what is limited is the length of the list, as the next two
         // cases show.
         s.fixes = {"jpeg", "jpeg"};
       },
       ""},
      {"four fixes",
       [](UiSettings& s) {
         s.fixes = {"jpeg", "blur", "noise", "faces"};
       },
       ""},
      {"five supported fixes",
       [](UiSettings& s) {
         // The names are the four accepted above with "jpeg" repeated, so there are still four
         // distinct fixes. The refusal therefore comes from the five entries and not from an
         // unknown name.
         s.fixes = {"jpeg", "blur", "noise", "faces", "jpeg"};
       },
       kPreset},
      {"fix in capitals", [](UiSettings& s) { s.fixes = {"JPEG"}; }, kPreset},
      {"64 pins of 64 bytes", [](UiSettings& s) { s.preset_pins = pins(64, 64, 64); }, ""},
      {"65 pins", [](UiSettings& s) { s.preset_pins = pins(65); }, kPreset},
      {"pin key of 65 bytes", [](UiSettings& s) { s.preset_pins = pins(1, 65, 1); }, kPreset},
      {"pin value of 65 bytes", [](UiSettings& s) { s.preset_pins = pins(1, 1, 65); }, kPreset},
      {"format jpeg", [](UiSettings& s) { s.output_format = "jpeg"; }, kOutput},
      {"format webp", [](UiSettings& s) { s.output_format = "webp"; }, ""},
      {"empty precision", [](UiSettings& s) { s.precision = ""; }, kOutput},
      {"precision bf16", [](UiSettings& s) { s.precision = "bf16"; }, ""},
      {"empty container", [](UiSettings& s) { s.video_container = ""; }, kOutput},
      {"empty codec", [](UiSettings& s) { s.video_codec = ""; }, kOutput},
      {"hdr preserve", [](UiSettings& s) { s.video_hdr_mode = "preserve"; }, ""},
      {"hdr passthrough", [](UiSettings& s) { s.video_hdr_mode = "passthrough"; }, kOutput},
      {"ffv1 in mp4", [](UiSettings& s) { s.video_codec = "ffv1"; }, kFfv1},
      {"ffv1 in mkv",
       [](UiSettings& s) {
         // The case before this one changes the codec alone and is refused, so the default
         // container is not MKV and has to be set here.
         s.video_codec = "ffv1";
         s.video_container = "mkv";
       },
       ""},
      {"h264 in mkv",
       [](UiSettings& s) {
         s.video_codec = "h264";
         s.video_container = "mkv";
       },
       ""},
      {"ffmpeg path of 4096 bytes",
       [](UiSettings& s) { s.external_ffmpeg_path = std::string(4096, 'p'); }, ""},
      {"ffmpeg path of 4097 bytes",
       [](UiSettings& s) { s.external_ffmpeg_path = std::string(4097, 'p'); }, kFfmpeg},
      {"ffmpeg path with NUL",
       [](UiSettings& s) { s.external_ffmpeg_path = std::string("/usr/bin\0/ffmpeg", 16); },
       kFfmpeg},
      {"ffmpeg path that does not exist",
       [](UiSettings& s) { s.external_ffmpeg_path = "/nowhere/ffmpeg"; }, ""},
      {"scale 0", [](UiSettings& s) { s.output_scale = 0; }, kNumbers + ": output_scale"},
      {"scale 8", [](UiSettings& s) { s.output_scale = 8; }, ""},
      {"scale 9", [](UiSettings& s) { s.output_scale = 9; }, kNumbers + ": output_scale"},
      {"tile 31", [](UiSettings& s) { s.tile_size = 31; }, kNumbers + ": tile_size"},
      {"tile 32", [](UiSettings& s) { s.tile_size = 32; }, ""},
      {"tile 2048", [](UiSettings& s) { s.tile_size = 2048; }, ""},
      {"tile 2049", [](UiSettings& s) { s.tile_size = 2049; }, kNumbers + ": tile_size"},
      {"tile u32 max", [](UiSettings& s) { s.tile_size = 4294967295u; }, kNumbers + ": tile_size"},
      {"halo 0", [](UiSettings& s) { s.halo = 0; }, ""},
      {"halo 256", [](UiSettings& s) { s.halo = 256; }, ""},
      {"halo 257", [](UiSettings& s) { s.halo = 257; }, kNumbers + ": halo"},
      {"window 0 with deflicker off", [](UiSettings& s) { s.deflicker_window = 0; },
       kNumbers + ": deflicker_window"},
      {"window 9", [](UiSettings& s) { s.deflicker_window = 9; }, ""},
      {"window 10", [](UiSettings& s) { s.deflicker_window = 10; },
       kNumbers + ": deflicker_window"},
      {"crf 0", [](UiSettings& s) { s.video_crf = 0; }, ""},
      {"crf 51", [](UiSettings& s) { s.video_crf = 51; }, ""},
      {"crf 52", [](UiSettings& s) { s.video_crf = 52; }, kNumbers + ": video_crf"},
      {"jpeg quality 0 with png", [](UiSettings& s) { s.jpeg_quality = 0; },
       kNumbers + ": jpeg_quality"},
      {"jpeg quality 1", [](UiSettings& s) { s.jpeg_quality = 1; }, ""},
      {"jpeg quality 100", [](UiSettings& s) { s.jpeg_quality = 100; }, ""},
      {"jpeg quality 101", [](UiSettings& s) { s.jpeg_quality = 101; },
       kNumbers + ": jpeg_quality"},
      {"face fidelity 100", [](UiSettings& s) { s.face_fidelity = 100; }, ""},
      {"face fidelity 101", [](UiSettings& s) { s.face_fidelity = 101; },
       kNumbers + ": face_fidelity"},
      {"resolution 1440", [](UiSettings& s) { s.video_target_resolution = 1440; }, ""},
      {"resolution 2160", [](UiSettings& s) { s.video_target_resolution = 2160; }, ""},
      // The range refusal names the first field in the rule's order, whatever order the
      // record keeps.
      {"two numbers out of range",
       [](UiSettings& s) {
         // The fields are assigned in the reverse of the order in which they are reported, so the
         // expected "halo" cannot come from the order of assignment.
         s.video_target_resolution = 7;
         s.jpeg_quality = 0;
         s.halo = 300;
       },
       kNumbers + ": halo"},
      {"resolution 1000", [](UiSettings& s) { s.video_target_resolution = 1000; },
       kNumbers + ": video_target_resolution"},
      {"unexamined fields",
       [](UiSettings& s) {
         // Odd or blank values in these fields pass validate_settings, so code that uses them
         // cannot count on it having refused them.
         s.selected_model_id = "anything at all";
         s.device_id = "";
         s.output_directory = "   ";
         s.automatic_video_format = false;
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one case's change from leaking into the next.
    UiSettings s = default_ui_settings();
    c.change(s);
    auto checked = validate_settings(s);
    // Success is turned into an empty string, so one comparison covers both accepted and refused
    // rows and prints the actual text when they differ.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.name;
    EXPECT_TRUE(checked || checked.error().kind() == ErrorKind::Validation) << c.name;
  }
}

// kUnbounded is for a list that is too long or holds a bad stage, kOrder for good stages in a
// sequence the task does not allow. The first takes precedence when both apply.
const std::string kUnbounded = "recipe contains an invalid or unbounded stage list";
const std::string kOrder = "recipe stages do not match the selected task or stage order";

// Fills in a model id that is not blank, so a case built with this helper is judged by its kinds,
// order and fidelity. Cases about the model id write the stage out in full.
RecipeStage stage(const char* kind, std::optional<double> fidelity = std::nullopt) {
  return {kind, "model", fidelity};
}

struct StagesCase {
  const char* task;
  std::vector<RecipeStage> stages;
  std::string error;
};

TEST(ValidateRecipeStages, KindsOrderAndBounds) {
  // Comparisons with NaN are false, so a check that only asks for "below 0 or above 1" would let
  // it through. The table demands a refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty stage list passes even with an empty task. Fidelity is accepted at both ends, 0.0 and
  // 1.0, and refused at -0.1 and 1.5. A model id made of a no-break space and an ideographic space
  // counts as blank, so trimming ASCII spaces alone is not enough.
  const std::vector<StagesCase> cases = {
      {"upscale", {}, ""},
      {"edit", {}, ""},
      {"", {}, ""},
      {"upscale", {stage("upscale")}, ""},
      {"upscale", {stage("upscale"), stage("face_restore")}, ""},
      {"upscale", {stage("deblock"), stage("upscale")}, ""},
      {"upscale", {stage("restore"), stage("upscale")}, ""},
      {"upscale", {stage("deblock"), stage("upscale"), stage("face_restore")}, ""},
      {"upscale", {stage("restore"), stage("upscale"), stage("face_restore", 1.0)}, ""},
      {"upscale", {stage("face_restore"), stage("upscale")}, kOrder},
      {"upscale", {stage("upscale"), stage("upscale")}, kOrder},
      {"upscale", {stage("deblock"), stage("restore"), stage("upscale")}, kOrder},
      {"upscale", {stage("upscale"), stage("face_restore"), stage("face_restore")}, kOrder},
      {"upscale", {stage("upscale"), stage("deblock")}, kOrder},
      {"upscale", {stage("restore")}, kOrder},
      {"video", {stage("video")}, ""},
      {"video", {stage("video"), stage("face_restore", 0.0)}, ""},
      {"video", {stage("face_restore"), stage("video")}, kOrder},
      {"denoise", {stage("restore")}, ""},
      {"denoise", {stage("restore"), stage("face_restore")}, kOrder},
      {"edit", {stage("upscale")}, kOrder},
      {"Upscale", {stage("upscale")}, kOrder},
      // Four stages fail before any stage is looked at.
      {"upscale", {stage("x"), stage("x"), stage("x"), stage("x")}, kUnbounded},
      {"upscale", {{"upscale", "   ", std::nullopt}}, kUnbounded},
      {"upscale", {{"upscale", "\u00a0\u3000", std::nullopt}}, kUnbounded},
      {"upscale", {{"upscale", "", std::nullopt}}, kUnbounded},
      {"upscale", {stage("Upscale")}, kUnbounded},
      {"upscale", {stage("upscale"), stage("face_restore", 1.5)}, kUnbounded},
      {"upscale", {stage("upscale"), stage("face_restore", -0.1)}, kUnbounded},
      {"upscale", {stage("upscale"), stage("face_restore", nan)}, kUnbounded},
      // A bad stage anywhere is reported before the order is examined.
      {"edit", {stage("upscale"), stage("sharpen")}, kUnbounded},
  };
  for (const auto& c : cases) {
    Recipe r;
    r.task = c.task;
    r.stages = c.stages;
    std::string kinds;
    // Many rows share a task, so the kinds and model ids are joined into the failure message to
    // tell which row failed.
    for (const auto& s : c.stages) kinds += s.kind + "/" + s.model_id + " ";
    auto checked = validate_recipe_stages(r);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.task << ": " << kinds;
    EXPECT_TRUE(checked || checked.error().kind() == ErrorKind::Validation) << kinds;
  }
}

TEST(RecipeHelpers, FixListUpscalePositionAndLookup) {
  EXPECT_TRUE(is_supported_fix_list({}));
  EXPECT_TRUE(is_supported_fix_list({"faces", "noise", "noise"}));
  // One entry in other letters spoils the whole list, even beside a supported one.
  EXPECT_FALSE(is_supported_fix_list({"blur", "Blur"}));

  // Two stages match, and the index of the earlier one is expected, counted from 0.
  EXPECT_EQ(first_upscale_stage({"restore", "upscale", "upscale"}), 1u);
  EXPECT_EQ(first_upscale_stage({"restore"}), std::nullopt);

  // Two recipes share the id "b", so the lookup must return the first match and not the last.
  std::vector<Recipe> recipes(3);
  recipes[0].id = "a";
  recipes[1].id = "b";
  recipes[2].id = "b";
  Recipe* found = find_recipe_by_id(recipes, "b");
  // Compares addresses: the result must point into the vector itself. It is an ASSERT because the
  // next line writes through the pointer.
  ASSERT_EQ(found, &recipes[1]);
  found->name = "replaced in place";
  EXPECT_EQ(recipes[1].name, "replaced in place");
  EXPECT_EQ(find_recipe_by_id(recipes, "B"), nullptr);
}

}  // namespace
}  // namespace brivane
