/*
 * Checks the built-in list of editing models against a second copy of its values kept here, then
 * the rules for reading such a list from JSON text. The tests hand edit_models_from_json a text
 * and a models folder: the descriptive fields come from the text, while installed and
 * total_size_bytes are worked out during the read. expected_files and expected_links hold the
 * facts about single files, and the list test joins them to a model by file name. Tests that need
 * files on disk lay them in a temporary folder first and read the list afterwards, since installed
 * is settled at that read.
 */
#include "editing/edit_records.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "edit_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What the list must say of one file. The size is in bytes and needs 64 bits, because many of
// these files are longer than 4294967295 bytes; the Q8_0 diffusion file of the Qwen family has
// 21761817184.
struct ExpectedFile {
  const char* role;
  uint64_t size;
  const char* sha256;
};

// Role, length and checksum under the file name. Keying by file and not by model lets a file that
// several models use, such as qwen_image_vae.safetensors, be stated once. A file named in the
// model table needs an entry here and in expected_links, because the list test looks it up with
// at(), which throws on an unknown name.
const std::map<std::string, ExpectedFile>& expected_files() {
  // Built on the first call and kept until the program ends, so the reference returned below stays
  // valid for the caller.
  static const std::map<std::string, ExpectedFile> files = {
      {"qwen-image-edit-2511-Q2_K.gguf",
       {"diffusion", 7468022368,
        "a3d09042b64657970654941aa08d895de29b4d98edf3632a89e70d4d6e23c47c"}},
      {"qwen-image-edit-2511-Q3_K_S.gguf",
       {"diffusion", 9218914912,
        "d613d933c54ea2cace72bc556f803137c45363513677268283c08a5480a99309"}},
      {"qwen-image-edit-2511-Q4_K_M.gguf",
       {"diffusion", 13244758624,
        "8677bac90627adbbc11efab87b1870e701c4eb3689ee865a3de8ab81b705a723"}},
      {"qwen-image-edit-2511-Q5_K_M.gguf",
       {"diffusion", 15027501664,
        "c257def934d25562e1dcb7e8710eb5457a23c1ae7218f7a5ea3174e773421d29"}},
      {"qwen-image-edit-2511-Q6_K.gguf",
       {"diffusion", 16852417120,
        "fdc28e5b8f7d9cfe0399fd1700c375f25f000fc4159bbdb0d4a809ae898eb759"}},
      {"qwen-image-edit-2511-Q8_0.gguf",
       {"diffusion", 21761817184,
        "ab4f0622fb002fccaaa679a2ecce6fd1b3190d8ea28a5b7b2b17b8669bc24afa"}},
      {"Qwen2.5-VL-7B-Instruct.Q2_K.gguf",
       {"text_encoder", 3015939072,
        "4270c2e32ebe44595c4c140149ce858793409e6af0f81f2785d760d29ef9d393"}},
      {"Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
       {"text_encoder", 4683072512,
        "0f00a930ba3108b6861ddadf74d8ebbd82e257c63eba728e62c3e8970f5eed94"}},
      {"Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf",
       {"vision", 853119712, "2185ca0adf339f96845318c7b666f5d242f86bbace5657a89cb834785d0cea57"}},
      {"qwen_image_vae.safetensors",
       {"vae", 253806246, "a70580f0213e67967ee9c95f05bb400e8fb08307e017a924bf3441223e023d1f"}},
      {"flux-2-klein-4b-Q4_0.gguf",
       {"diffusion", 2460378560,
        "d1023499ef3f2f82ff7c50e6778495195c1b6cc34835741778868428111f9ff4"}},
      {"flux-2-klein-4b-Q8_0.gguf",
       {"diffusion", 4300629440,
        "0bba6951258ec8f92d51114a8fa13e66828297bfff58a738f52729b3ef66fa28"}},
      {"Qwen3-4B-Q4_K_M.gguf",
       {"text_encoder", 2497281312,
        "f6f851777709861056efcdad3af01da38b31223a3ba26e61a4f8bf3a2195813a"}},
      {"Qwen3-4B-Q8_0.gguf",
       {"text_encoder", 4280405792,
        "eed555233267a33c7e8ee31682762cc7751b3f6d224039086e0e846f05fffa5d"}},
      {"flux2-vae.safetensors",
       {"vae", 336211292, "868fe7b343cc8f3a19dbcfcafbc3d5f888802be3f89bd81b65b3621a066ce8f3"}},
  };
  // The map is const, so operator[] does not compile on it and a misspelt name cannot add a blank
  // entry.
  return files;
}

// The pinned download links, by file.
const std::map<std::string, std::string>& expected_links() {
  // The lambda is called on the spot, which lets loops fill the map while the static itself stays
  // const and is set up once.
  static const std::map<std::string, std::string> links = [] {
    // The four prefixes end in a slash, so a file name can be appended as it is. The long
    // hexadecimal part names one revision of the repository; moving the built-in list to another
    // revision needs the same change here.
    const std::string qwen_edit =
        "https://huggingface.co/unsloth/Qwen-Image-Edit-2511-GGUF/resolve/"
        "0d33d9692b4b26212297240d87b0d4719aa4fd06/";
    const std::string qwen_vl =
        "https://huggingface.co/mradermacher/Qwen2.5-VL-7B-Instruct-GGUF/resolve/"
        "cfa2baa09946b211c107e6e104948987a64dd2c1/";
    const std::string klein =
        "https://huggingface.co/leejet/FLUX.2-klein-4B-GGUF/resolve/"
        "3b1f5a9dc3abb32238b053aeb3d823c30afdacbd/";
    const std::string qwen3 =
        "https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/"
        "22c9fc8a8c7700b76a1789366280a6a5a1ad1120/";
    std::map<std::string, std::string> m;
    // Only the quantization differs between these six names: Q2_K gives
    // qwen-image-edit-2511-Q2_K.gguf, which serves both as the key and as the end of the link.
    for (const char* q : {"Q2_K", "Q3_K_S", "Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0"}) {
      const std::string name = std::string("qwen-image-edit-2511-") + q + ".gguf";
      m[name] = qwen_edit + name;
    }
    for (const char* name :
         {"Qwen2.5-VL-7B-Instruct.Q2_K.gguf", "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
          "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf"})
      m[name] = qwen_vl + name;
    // This file lies in the subfolder split_files/vae of its repository, so the link is written
    // out in full. The key is still the bare file name, because that is what a model's entry
    // carries.
    m["qwen_image_vae.safetensors"] =
        "https://huggingface.co/Comfy-Org/Qwen-Image_ComfyUI/resolve/"
        "7beb7b647f04469fbe64ba8adc2bb0d7e5e9f73f/split_files/vae/qwen_image_vae.safetensors";
    m["flux-2-klein-4b-Q4_0.gguf"] = klein + "flux-2-klein-4b-Q4_0.gguf";
    m["flux-2-klein-4b-Q8_0.gguf"] = klein + "flux-2-klein-4b-Q8_0.gguf";
    m["Qwen3-4B-Q4_K_M.gguf"] = qwen3 + "Qwen3-4B-Q4_K_M.gguf";
    m["Qwen3-4B-Q8_0.gguf"] = qwen3 + "Qwen3-4B-Q8_0.gguf";
    m["flux2-vae.safetensors"] =
        "https://huggingface.co/Comfy-Org/flux2-klein-4B/resolve/"
        "5f526678002e43af5551dadb73ce2e8c91b43afe/split_files/vae/flux2-vae.safetensors";
    return m;
  }();
  return links;
}

// Compares the parsed list with the table by position, so the order of the models, and of the
// files inside a model, is part of what is checked. Adding or moving a model in the built-in text
// needs the same change in the table, and a new file also needs an entry in both maps.
TEST(EditModelListTest, TheBuiltInListHoldsTheEightModelsWithTheirFilesAndLinks) {
  // One row per model, filled by position, so the members must keep the order in which the rows
  // give their values. files holds names only; the remaining details of a file are looked up in
  // the two maps.
  struct Expected {
    const char* id;
    const char* name;
    const char* family;
    const char* quantization;
    std::vector<std::string> files;
    uint64_t unified, vram;
    uint32_t steps;
    double cfg;
  };
  // The five Qwen models from Q3_K_S upwards name this text encoder, while Q2_K takes the smaller
  // Q2_K one. The two names below are common to all six.
  const std::string vl4 = "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf";
  const std::string mmproj = "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf";
  const std::string qvae = "qwen_image_vae.safetensors";
  // The dot in the display names is U+00B7, a character outside ASCII, so a full stop typed in its
  // place fails the comparison.
  const std::vector<Expected> expected = {
      {"qwen_edit_2511_q2_k",
       "Qwen Image Edit 2511 \u00b7 Q2_K",
       "qwen-image-edit-2511",
       "Q2_K",
       {"qwen-image-edit-2511-Q2_K.gguf", "Qwen2.5-VL-7B-Instruct.Q2_K.gguf", mmproj, qvae},
       24,
       8,
       40,
       2.5},
      {"qwen_edit_2511_q3_k_s",
       "Qwen Image Edit 2511 \u00b7 Q3_K_S",
       "qwen-image-edit-2511",
       "Q3_K_S",
       {"qwen-image-edit-2511-Q3_K_S.gguf", vl4, mmproj, qvae},
       24,
       12,
       40,
       2.5},
      {"qwen_edit_2511_q4_k_m",
       "Qwen Image Edit 2511 \u00b7 Q4_K_M",
       "qwen-image-edit-2511",
       "Q4_K_M",
       {"qwen-image-edit-2511-Q4_K_M.gguf", vl4, mmproj, qvae},
       32,
       16,
       40,
       2.5},
      {"qwen_edit_2511_q5_k_m",
       "Qwen Image Edit 2511 \u00b7 Q5_K_M",
       "qwen-image-edit-2511",
       "Q5_K_M",
       {"qwen-image-edit-2511-Q5_K_M.gguf", vl4, mmproj, qvae},
       32,
       20,
       40,
       2.5},
      {"qwen_edit_2511_q6_k",
       "Qwen Image Edit 2511 \u00b7 Q6_K",
       "qwen-image-edit-2511",
       "Q6_K",
       {"qwen-image-edit-2511-Q6_K.gguf", vl4, mmproj, qvae},
       36,
       20,
       40,
       2.5},
      {"qwen_edit_2511_q8_0",
       "Qwen Image Edit 2511 \u00b7 Q8_0",
       "qwen-image-edit-2511",
       "Q8_0",
       {"qwen-image-edit-2511-Q8_0.gguf", vl4, mmproj, qvae},
       48,
       24,
       40,
       2.5},
      {"flux2_klein_4b_q4_0",
       "FLUX.2 klein 4B \u00b7 Q4_0",
       "flux2-klein-4b",
       "Q4_0",
       {"flux-2-klein-4b-Q4_0.gguf", "Qwen3-4B-Q4_K_M.gguf", "flux2-vae.safetensors"},
       16,
       8,
       4,
       1.0},
      {"flux2_klein_4b_q8_0",
       "FLUX.2 klein 4B \u00b7 Q8_0",
       "flux2-klein-4b",
       "Q8_0",
       {"flux-2-klein-4b-Q8_0.gguf", "Qwen3-4B-Q8_0.gguf", "flux2-vae.safetensors"},
       16,
       8,
       4,
       1.0},
  };
  // A folder without files gives the same installed state on every machine, whatever models its
  // user has downloaded.
  TempDir empty;
  const auto models = edit_models_from_json(builtin_edit_models_text(), empty.path()).value();
  // An ASSERT, because the loop below indexes models by the table's length and would read past the
  // end of a shorter list.
  ASSERT_EQ(models.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const EditModel& m = models[i];
    const Expected& e = expected[i];
    // Adds the model's id to a failure message, which would otherwise show only the two differing
    // values.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(m.model_id, e.id);
    EXPECT_EQ(m.name, e.name);
    EXPECT_EQ(m.family, e.family);
    EXPECT_EQ(m.quantization, e.quantization);
    EXPECT_EQ(m.min_unified_memory_gb, e.unified);
    EXPECT_EQ(m.min_vram_gb, e.vram);
    EXPECT_EQ(m.default_steps, e.steps);
    // Exact comparison of doubles works here because 2.5 and 1.0 both have an exact binary form. A
    // value such as 0.1 would match only if both sides were rounded alike.
    EXPECT_EQ(m.cfg_scale, e.cfg);
    EXPECT_EQ(m.license_name, "Apache-2.0");
    EXPECT_FALSE(m.terms_acceptance_required);
    EXPECT_TRUE(m.automated_download_allowed);
    // Both links follow from the family, so the table does not repeat them. The licence file is
    // called LICENSE in one repository and LICENSE.md in the other, hence the second choice on the
    // same flag.
    const bool qwen = std::string(e.family) == "qwen-image-edit-2511";
    const std::string source = qwen ? "https://huggingface.co/Qwen/Qwen-Image-Edit-2511"
                                    : "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B";
    EXPECT_EQ(m.source_url, source);
    EXPECT_EQ(m.license_url, source + (qwen ? "/blob/main/LICENSE" : "/blob/main/LICENSE.md"));
    // With nothing on disk: not installed, and the total is still the whole download.
    EXPECT_FALSE(m.installed);
    // Summed from the table's lengths, not from the parsed ones, so a wrong length in the list
    // cannot slip into both sides of the total.
    uint64_t total = 0;
    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(m.files.size(), e.files.size());
    for (size_t f = 0; f < e.files.size(); ++f) {
      const ModelFile& file = m.files[f];
      const ExpectedFile& listed = expected_files().at(e.files[f]);
      EXPECT_EQ(file.filename, e.files[f]);
      EXPECT_EQ(file.role, listed.role);
      EXPECT_EQ(file.size_bytes, listed.size);
      EXPECT_EQ(file.sha256, listed.sha256);
      EXPECT_EQ(file.download_url, expected_links().at(e.files[f]));
      total += listed.size;
    }
    EXPECT_EQ(m.total_size_bytes, total);
  }
  // A check by plain numbers, independent of the loop: the four lengths add up to 11590887398. The
  // first literal does not fit in 32 bits, so the sum, taken from left to right, is done in 64
  // bits.
  EXPECT_EQ(models[0].total_size_bytes, 7468022368u + 3015939072u + 853119712u + 253806246u);
}

// Fixes the JSON text byte for byte, including the key order, the absence of blanks and the form
// 1.0 for a whole-numbered cfg_scale. The total in it is 2460378560 + 2497281312 + 336211292 =
// 5293871164.
TEST(EditModelListTest, AModelIsWrittenWithItsSixteenKeysInOrder) {
  TempDir empty;
  const auto models = edit_models_from_json(builtin_edit_models_text(), empty.path()).value();
  // Index 6 is flux2_klein_4b_q4_0, the first entry after the six Qwen models. Inserting a model
  // before it in the built-in list makes this test fail on a different model's text.
  EditCatalog catalog{{models[6]}, ""};
  EXPECT_EQ(
      json::to_json(catalog),
      "{\"models\":[{\"model_id\":\"flux2_klein_4b_q4_0\",\"name\":\"FLUX.2 klein 4B \u00b7 "
      "Q4_0\",\"family\":\"flux2-klein-4b\",\"quantization\":\"Q4_0\",\"files\":["
      "{\"role\":\"diffusion\",\"filename\":\"flux-2-klein-4b-Q4_0.gguf\",\"size_bytes\":"
      "2460378560,\"sha256\":\"d1023499ef3f2f82ff7c50e6778495195c1b6cc34835741778868428111f9ff4\","
      "\"download_url\":\"https://huggingface.co/leejet/FLUX.2-klein-4B-GGUF/resolve/"
      "3b1f5a9dc3abb32238b053aeb3d823c30afdacbd/flux-2-klein-4b-Q4_0.gguf\"},"
      "{\"role\":\"text_encoder\",\"filename\":\"Qwen3-4B-Q4_K_M.gguf\",\"size_bytes\":2497281312,"
      "\"sha256\":\"f6f851777709861056efcdad3af01da38b31223a3ba26e61a4f8bf3a2195813a\","
      "\"download_url\":\"https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/"
      "22c9fc8a8c7700b76a1789366280a6a5a1ad1120/Qwen3-4B-Q4_K_M.gguf\"},"
      "{\"role\":\"vae\",\"filename\":\"flux2-vae.safetensors\",\"size_bytes\":336211292,"
      "\"sha256\":\"868fe7b343cc8f3a19dbcfcafbc3d5f888802be3f89bd81b65b3621a066ce8f3\","
      "\"download_url\":\"https://huggingface.co/Comfy-Org/flux2-klein-4B/resolve/"
      "5f526678002e43af5551dadb73ce2e8c91b43afe/split_files/vae/flux2-vae.safetensors\"}],"
      "\"min_unified_memory_gb\":16,\"min_vram_gb\":8,\"default_steps\":4,\"cfg_scale\":1.0,"
      "\"license_name\":\"Apache-2.0\",\"license_url\":\"https://huggingface.co/"
      "black-forest-labs/FLUX.2-klein-4B/blob/main/LICENSE.md\",\"source_url\":"
      "\"https://huggingface.co/black-forest-labs/FLUX.2-klein-4B\","
      "\"terms_acceptance_required\":false,\"automated_download_allowed\":true,"
      "\"installed\":false,\"total_size_bytes\":5293871164}],\"runtime_path\":\"\"}");
  // Covers a value with a real fraction and the other step count. The closing comma in the search
  // text matters: without it 2.55 would match as well.
  EXPECT_NE(json::to_json(models[0]).find("\"default_steps\":40,\"cfg_scale\":2.5,"),
            std::string::npos);
}

// Starts each case from a complete model, replaces the diffusion file and reads the state again.
// The other two files stay right, so the outcome hangs on the replaced one alone. Lengths of
// 2460378559 and 2460378561 both count as not installed, which shows that the comparison is exact
// and not a minimum.
TEST(EditModelListTest, InstalledMeansEveryFileIsARegularFileOfItsListedLengthLinksFollowed) {
  // flux2_klein_4b_q4_0; its diffusion file is the one each case changes.
  const std::string family = "flux2-klein-4b";
  const std::string diffusion = "flux-2-klein-4b-Q4_0.gguf";
  // Must equal the listed length of the file above, because the cases for one byte less and one
  // byte more are derived from it.
  const uint64_t size = 2460378560;
  // lay puts something, or nothing, at the diffusion file's path. Its second argument is a path
  // outside the family folder, which does not exist until a case creates it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> lay;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"listed length",
       [&](const fs::path& at, const fs::path&) { testing::sparse_file(at, size); }, true},
      {"one byte short",
       [&](const fs::path& at, const fs::path&) { testing::sparse_file(at, size - 1); }, false},
      {"one byte long",
       [&](const fs::path& at, const fs::path&) { testing::sparse_file(at, size + 1); }, false},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }, false},
      {"a link to a file of the listed length",
       [&](const fs::path& at, const fs::path& elsewhere) {
         // The target has another name than the listed file, so the case also shows that the name
         // of the link counts and not that of its target.
         testing::sparse_file(elsewhere / "weights.gguf", size);
         fs::create_symlink(elsewhere / "weights.gguf", at);
       },
       true},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         // The folder has to exist, or this would be one more dangling link and not a case of its
         // own.
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, at);
       },
       false},
      {"a dangling link",
       [](const fs::path& at, const fs::path& elsewhere) {
         // Creating a link does not require its target to exist, and nothing ever makes gone.gguf.
         fs::create_symlink(elsewhere / "gone.gguf", at);
       },
       false},
      {"missing", [](const fs::path&, const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that links and folders left by one case cannot affect the
    // next.
    TempDir models;
    testing::install_edit_model(models.path(), "flux2_klein_4b_q4_0");
    const fs::path at = models.path() / family / diffusion;
    // The path must be free before lay runs: create_symlink fails on an existing name, and
    // create_directories fails where a regular file stands. The family folder itself stays, which
    // the links need as their parent.
    fs::remove(at);
    c.lay(at, models.path() / "elsewhere");
    EXPECT_EQ(testing::edit_model_installed(models.path(), "flux2_klein_4b_q4_0"), c.installed);
  }
}

// The Q4_K_M and Q5_K_M models name the same text encoder, vision file and vae in one family
// folder, so installing the first leaves the second short of a single file.
TEST(EditModelListTest, AModelSharingTheOtherFilesNeedsOnlyItsOwnDiffusionFile) {
  TempDir models;
  testing::install_edit_model(models.path(), "qwen_edit_2511_q4_k_m");
  // Asked before the file is added, to show that the shared three are not enough by themselves.
  EXPECT_FALSE(testing::edit_model_installed(models.path(), "qwen_edit_2511_q5_k_m"));
  testing::sparse_file(models.path() / "qwen-image-edit-2511" / "qwen-image-edit-2511-Q5_K_M.gguf",
                       15027501664);
  // Read again after the new file is in place; a list read earlier would still hold the old
  // installed flags.
  const auto list = edit_models_from_json(builtin_edit_models_text(), models.path()).value();
  std::vector<std::string> installed;
  for (const auto& m : list)
    if (m.installed) installed.push_back(m.model_id);
  // Q3_K_S, Q6_K and Q8_0 find the shared three as well but lack their own diffusion files, so
  // they must not appear. The result is in list order.
  EXPECT_EQ(installed,
            (std::vector<std::string>{"qwen_edit_2511_q4_k_m", "qwen_edit_2511_q5_k_m"}));
}

// An id in other letter case, or one that is not in the list, gives an empty result and not the
// nearest match.
TEST(EditModelListTest, FindingAModelComparesItsIdExactly) {
  TempDir empty;
  const auto list = edit_models_from_json(builtin_edit_models_text(), empty.path()).value();
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(find_edit_model(list, "qwen_edit_2511_q2_k"));
  EXPECT_EQ(find_edit_model(list, "qwen_edit_2511_q2_k")->name, list[0].name);
  EXPECT_FALSE(find_edit_model(list, "QWEN_EDIT_2511_Q2_K"));
  EXPECT_FALSE(find_edit_model(list, "realesrgan_x4plus"));
}

// Feeds small hand-built lists to the reader. A text either gives the complete list or a Json
// error, with no partial result.
TEST(EditModelListTest, AListTextIsReadWholeOrNotAtAll) {
  // One file of 3 bytes, which is where the expected total of 3 further down comes from.
  const std::string files =
      "\"files\":[{\"role\":\"vae\",\"filename\":\"v\",\"size_bytes\":3,\"sha256\":\"ab\","
      "\"download_url\":\"\"}]";
  // Leaves out default_steps and cfg_scale on purpose, so the cases that read also show the values
  // used when these are absent.
  const std::string rest =
      "\"min_unified_memory_gb\":1,\"min_vram_gb\":2,\"license_name\":\"L\",\"license_url\":\"\","
      "\"source_url\":\"\",\"terms_acceptance_required\":false,"
      "\"automated_download_allowed\":true";
  // Builds a list of one model around the part that a case varies. head must end in a comma,
  // because the quantization key follows it directly.
  const auto object = [&](const std::string& head) {
    return "[{" + head + "\"quantization\":\"Q\"," + files + "," + rest + "}]";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // The extra key holds a nested array and object, so skipping it means passing over a whole value
  // and not just one word. In the second case the text claims installed and a total of 99, and the
  // checks below expect false and 3.
  const std::vector<Case> cases = {
      {"an extra key is skipped",
       object("\"model_id\":\"m\",\"name\":\"n\",\"family\":\"f\",\"colour\":[1,{}],"), nullptr},
      {"installed and total in the text are overwritten",
       object("\"model_id\":\"m\",\"name\":\"n\",\"family\":\"f\",\"installed\":true,"
              "\"total_size_bytes\":99,"),
       nullptr},
      {"no name", object("\"model_id\":\"m\",\"family\":\"f\","), "missing field `name`"},
      {"family twice",
       object("\"model_id\":\"m\",\"name\":\"n\",\"family\":\"f\",\"family\":\"g\","),
       "duplicate field `family`"},
      {"a fraction for an unsigned field",
       "[{\"model_id\":\"m\",\"name\":\"n\",\"family\":\"f\",\"quantization\":\"Q\"," + files +
           ",\"default_steps\":4.5," + rest + "}]",
       "invalid type"},
      {"text after the list", object("\"model_id\":\"m\",\"name\":\"n\",\"family\":\"f\",") + " x",
       "trailing characters"},
  };
  TempDir empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = edit_models_from_json(c.text, empty.path());
    // Cases that should read are checked here and leave the loop early; the checks after this
    // block are for errors only.
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text();
      ASSERT_EQ(read->size(), 1u);
      const EditModel& m = read->front();
      // Absent defaults, and the derived fields from the disk, not the text.
      EXPECT_EQ(m.default_steps, 40u);
      EXPECT_EQ(m.cfg_scale, 2.5);
      EXPECT_FALSE(m.installed);
      EXPECT_EQ(m.total_size_bytes, 3u);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    // Looks for the message anywhere in the text, so wording around it, such as a position, does
    // not matter.
    EXPECT_NE(format_app_error(read.error()).find(c.error), std::string::npos)
        << format_app_error(read.error());
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(format_app_error(read.error()).rfind("invalid JSON: ", 0), 0u);
  }
}

}  // namespace
}  // namespace brivane
