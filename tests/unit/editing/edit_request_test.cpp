/*
 * Checks the way of an edit request from the caller's JSON to the stored job text. The tests read
 * a StartEditInput from an object or an array, apply the input rules and their order, look for the
 * needed engine feature, derive the output file name and write the final request. Most start from
 * valid_input and change only what they are about, so a failure points at that one change. The
 * order of the fields matters in two places: the array form is read by position, and the first
 * missing field is the one reported.
 */
#include "editing/edit_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brivane {
namespace {

using nlohmann::json;

// An input that passes the rules when terms are not required and the model is installed. The rule
// cases change it, and the reading test expects the same values apart from the prompt, so an edit
// here reaches both.
StartEditInput valid_input() {
  StartEditInput in;
  in.media_id = "m1";
  in.model_id = "flux2_klein_4b_q4_0";
  in.prompt = "make the sky orange";
  in.runtime_path = "/opt/sd-cli";
  in.device = "cuda:0";
  in.max_dimension = 768;
  in.steps = 4;
  in.seed = 42;
  in.accepted_terms = false;
  in.output_directory = "";
  return in;
}

// Repeats a whole string, since the fill constructor of std::string repeats a single char and a
// two-byte character cannot be given to it.
std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs one table through validate_edit_input, which returns the message of the first broken rule
// or nothing. Cases on both sides of a limit fix where it lies: 60 steps pass and 61 fail.
TEST(EditInputRulesTest, EachRuleGivesItsMessage) {
  // terms_required and installed are facts about the model, passed beside the input and not read
  // from it. An empty message means the input is accepted.
  struct Case {
    const char* name;
    std::function<void(StartEditInput&)> change;
    bool terms_required = false;
    bool installed = true;
    std::optional<std::string_view> message;
  };
  // Short names that keep the table rows readable; the cases compare with the constants
  // themselves, so rewording a message needs no change here.
  const auto prompt = kEditPromptMessage;
  const auto limits = kEditLimitsMessage;
  const auto device = kEditDeviceMessage;
  // The prompt limit counts characters and not bytes: 4000 two-byte ones are 8000 bytes and pass.
  // max_dimension accepts the listed sizes 512, 768 and 1024 and not the range between them, as
  // 640 shows. The seed stops at 2147483647, although its unsigned field can hold more. For the
  // device, cuda may be followed by a colon but not by a letter.
  const std::vector<Case> cases = {
      {"valid", [](StartEditInput&) {}, false, true, std::nullopt},
      {"4000 two-byte characters", [](StartEditInput& in) { in.prompt = repeat("\u00e9", 4000); },
       false, true, std::nullopt},
      {"4001 one-byte characters", [](StartEditInput& in) { in.prompt = repeat("a", 4001); }, false,
       true, prompt},
      {"blanks around the text", [](StartEditInput& in) { in.prompt = " \u3000sky\t "; }, false,
       true, std::nullopt},
      {"blanks only, ideographic space among them",
       [](StartEditInput& in) { in.prompt = " \t\u3000\u00a0\n"; }, false, true, prompt},
      {"empty", [](StartEditInput& in) { in.prompt = ""; }, false, true, prompt},
      {"a NUL character",
       [](StartEditInput& in) { in.prompt = std::string("sky") + '\0' + "blue"; }, false, true,
       prompt},
      {"size 512", [](StartEditInput& in) { in.max_dimension = 512; }, false, true, std::nullopt},
      {"size 1024", [](StartEditInput& in) { in.max_dimension = 1024; }, false, true, std::nullopt},
      {"size 640", [](StartEditInput& in) { in.max_dimension = 640; }, false, true, limits},
      {"steps 0", [](StartEditInput& in) { in.steps = 0; }, false, true, limits},
      {"steps 1", [](StartEditInput& in) { in.steps = 1; }, false, true, std::nullopt},
      {"steps 60", [](StartEditInput& in) { in.steps = 60; }, false, true, std::nullopt},
      {"steps 61", [](StartEditInput& in) { in.steps = 61; }, false, true, limits},
      {"seed 2147483647", [](StartEditInput& in) { in.seed = 2147483647; }, false, true,
       std::nullopt},
      {"seed 2147483648", [](StartEditInput& in) { in.seed = 2147483648u; }, false, true, limits},
      {"device cpu", [](StartEditInput& in) { in.device = "cpu"; }, false, true, device},
      {"device CUDA", [](StartEditInput& in) { in.device = "CUDA"; }, false, true, device},
      {"device cudax", [](StartEditInput& in) { in.device = "cudax"; }, false, true, device},
      {"device mps", [](StartEditInput& in) { in.device = "mps"; }, false, true, std::nullopt},
      {"device cuda", [](StartEditInput& in) { in.device = "cuda"; }, false, true, std::nullopt},
      {"device cuda: alone", [](StartEditInput& in) { in.device = "cuda:"; }, false, true,
       std::nullopt},
      {"terms not accepted", [](StartEditInput&) {}, true, true, kEditTermsMessage},
      {"terms accepted", [](StartEditInput& in) { in.accepted_terms = true; }, true, true,
       std::nullopt},
      {"not installed", [](StartEditInput&) {}, false, false, kEditNotInstalledMessage},
      // The order of the rules.
      {"prompt before device",
       [](StartEditInput& in) {
         // Two rules are broken at once; the message that comes back tells which of them is
         // checked first.
         in.prompt = "";
         in.device = "cpu";
       },
       false, true, prompt},
      {"limits before device",
       [](StartEditInput& in) {
         // The same for the numeric limits. Together with the cases after it this puts the device
         // check after prompt and limits, but before terms and installed.
         in.steps = 0;
         in.device = "cpu";
       },
       false, true, limits},
      {"device word before terms and installed", [](StartEditInput& in) { in.device = "cpu"; },
       true, false, device},
      {"terms before installed", [](StartEditInput&) {}, true, false, kEditTermsMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case, so that one change does not carry over into the next.
    StartEditInput in = valid_input();
    c.change(in);
    EXPECT_EQ(validate_edit_input(in, c.terms_required, c.installed), c.message);
  }
}

// The feature may stand anywhere in the list, here second. Another letter case or a trailing blank
// makes it a different word.
TEST(EditInputRulesTest, EditingNeedsTheImageEditFeatureByExactWord) {
  EXPECT_TRUE(engine_supports_editing({"face_aware", "image_edit"}));
  EXPECT_FALSE(engine_supports_editing({}));
  EXPECT_FALSE(engine_supports_editing({"Image_Edit", "image_edit "}));
}

// The name is the stem, the fixed middle part, the id up to its first hyphen and .png. So
// /photos/cat.final.jpg gives cat.final_brivane_edit_3f2b9c1e.png. A leading dot does not start an
// extension, which keeps .png as the stem, and a dot in a folder name has no effect. A path
// without a file name gives an empty stem and still a usable result.
TEST(EditOutputNameTest, TheStemDropsOnlyTheLastExtension) {
  const std::string id = "3f2b9c1e-aaaa-4bbb-8ccc-dddddddddddd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/photos/cat.final.jpg", "cat.final_brivane_edit_3f2b9c1e.png"},
      {"/photos/photo.png", "photo_brivane_edit_3f2b9c1e.png"},
      {"/photos/README", "README_brivane_edit_3f2b9c1e.png"},
      {"/photos/.png", ".png_brivane_edit_3f2b9c1e.png"},
      {"/photos/archive.", "archive_brivane_edit_3f2b9c1e.png"},
      {"/photos.d/scan", "scan_brivane_edit_3f2b9c1e.png"},
      {"/photos/", "_brivane_edit_3f2b9c1e.png"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(edit_output_name(path, id), name) << path;
}

// Compares the whole text, so a new, renamed or reordered key shows up here. The prompt, device,
// numbers and terms come from the input, and the paths and job id from the plan. media_id and
// output_directory are not written.
TEST(EditJobRequestTest, TheStoredRequestIsCompactWithSortedKeysAndNoScratchKeys) {
  StartEditInput in = valid_input();
  // The outer blanks must come back unchanged and the quotes escaped: the stored prompt is the one
  // given, not a trimmed one.
  in.prompt = "  a \"quoted\" sky  ";
  in.accepted_terms = true;
  EditJobPlan plan;
  plan.job_id = "3f2b9c1e-aaaa-4bbb-8ccc-dddddddddddd";
  plan.model_id = "flux2_klein_4b_q4_0";
  plan.bundle_dir = "/home/u/.local/share/Brivane/models/flux2-klein-4b";
  plan.image_path = "/photos/cat.final.jpg";
  plan.output_path = "/edits/cat.final_brivane_edit_3f2b9c1e.png";
  // Differs from the input's /opt/sd-cli on purpose; the text below has to carry the plan's path.
  plan.runtime_path = "/opt/edit/sd-cli";
  EXPECT_EQ(edit_job_request_text(in, plan),
            "{\"data\":{\"accepted_terms\":true,"
            "\"bundle_dir\":\"/home/u/.local/share/Brivane/models/flux2-klein-4b\","
            "\"device\":\"cuda:0\",\"image_path\":\"/photos/cat.final.jpg\","
            "\"job_id\":\"3f2b9c1e-aaaa-4bbb-8ccc-dddddddddddd\",\"max_dimension\":768,"
            "\"model_id\":\"flux2_klein_4b_q4_0\","
            "\"output_path\":\"/edits/cat.final_brivane_edit_3f2b9c1e.png\","
            "\"prompt\":\"  a \\\"quoted\\\" sky  \",\"runtime_path\":\"/opt/edit/sd-cli\","
            "\"seed\":42,\"steps\":4},\"type\":\"edit_job_request\"}");
}

// Both forms must give the same struct, and malformed values must give the exact messages of the
// reader. Numbers are checked only for their type and 32-bit range here; limits such as 60 steps
// belong to validate_edit_input.
TEST(StartEditInputTest, ReadsTheObjectAndTheArrayFormWithTheReadersMessages) {
  const json object = {{"media_id", "m1"},
                       {"model_id", "flux2_klein_4b_q4_0"},
                       {"prompt", "p"},
                       {"runtime_path", "/opt/sd-cli"},
                       {"device", "cuda:0"},
                       {"max_dimension", 768},
                       {"steps", 4},
                       {"seed", 42},
                       {"accepted_terms", false},
                       {"output_directory", ""},
                       {"ignored", {1, 2}}};
  StartEditInput expected = valid_input();
  expected.prompt = "p";
  // The full qualification is needed because the using declaration above makes plain json the
  // nlohmann class and not the brivane namespace.
  EXPECT_EQ(brivane::json::from_value<StartEditInput>(object).value(), expected);
  // Ten values in the order of the struct's fields, without names. Reordering the fields would
  // change the meaning of such an array.
  const json array = {"m1", "flux2_klein_4b_q4_0", "p", "/opt/sd-cli", "cuda:0", 768, 4, 42, false,
                      ""};
  EXPECT_EQ(brivane::json::from_value<StartEditInput>(array).value(), expected);

  struct Case {
    const char* name;
    json value;
    std::string message;
  };
  // Two fields are missing. Device would come first by alphabet, but the message must name prompt,
  // which is declared earlier.
  json without_device = object;
  without_device.erase("device");
  without_device.erase("prompt");
  json negative_seed = object;
  negative_seed["seed"] = -1;
  json fractional_steps = object;
  fractional_steps["steps"] = 4.5;
  json too_large = object;
  // 4294967296 is 2 to the power of 32, one more than the largest value of a 32-bit unsigned
  // field. It must be refused, not wrapped round to 0.
  too_large["max_dimension"] = 4294967296;
  json text_terms = object;
  text_terms["accepted_terms"] = "yes";
  // Dropping the last element leaves nine and adding one makes eleven, the two lengths next to the
  // right one. Their messages differ: too few names the struct, too many speaks of the array.
  json short_array = array;
  short_array.erase(short_array.size() - 1);
  json long_array = array;
  long_array.push_back(1);
  const std::vector<Case> cases = {
      {"the first missing field in declaration order", without_device, "missing field `prompt`"},
      {"a negative seed", negative_seed, "invalid value: integer `-1`, expected u32"},
      {"a fraction", fractional_steps, "invalid type: floating point `4.5`, expected u32"},
      {"beyond 32 bits", too_large, "invalid value: integer `4294967296`, expected u32"},
      {"a text for a yes/no", text_terms, "invalid type: string \"yes\", expected a boolean"},
      {"nine elements", short_array,
       "invalid length 9, expected struct StartEditInput with 10 elements"},
      {"eleven elements", long_array, "invalid length 11, expected fewer elements in array"},
      {"a string", "input", "invalid type: string \"input\", expected struct StartEditInput"},
      {"null", nullptr, "invalid type: null, expected struct StartEditInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = brivane::json::from_value<StartEditInput>(c.value);
    ASSERT_FALSE(read);
    // The whole text is compared here, while the check for the repeated key below only looks for
    // its message within a longer text.
    EXPECT_EQ(read.error().text(), c.message);
  }
  // A parsed argument cannot carry a key twice; the text reader sees it.
  auto twice = brivane::json::from_json<StartEditInput>(
      "{\"media_id\":\"a\",\"media_id\":\"b\",\"model_id\":\"m\",\"prompt\":\"p\","
      "\"runtime_path\":\"r\",\"device\":\"cuda\",\"max_dimension\":512,\"steps\":1,\"seed\":0,"
      "\"accepted_terms\":true,\"output_directory\":\"\"}");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `media_id`"), std::string::npos)
      << twice.error().text();
}

}  // namespace
}  // namespace brivane
