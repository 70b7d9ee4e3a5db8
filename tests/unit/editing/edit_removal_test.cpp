/*
 * Checks which files go when an editing model is removed and which stay because another installed
 * model of its family needs them. The tests lay files in a temporary models folder, note its
 * entries, call remove_edit_model_files and compare the entries again, so a wrongly deleted file
 * shows up as clearly as a forgotten one. The last test looks at collect_shared_edit_files by
 * itself, the list of names in use by installed models of the family.
 */
#include "editing/edit_removal.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "edit_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::install_edit_model;
using testing::sparse_file;
using testing::TempDir;

// Family folder names, used to build both the paths on disk and the "family/name" entries, so the
// two cannot drift apart.
const std::string kQwen = "qwen-image-edit-2511";
const std::string kFlux = "flux2-klein-4b";

// Only models_dir is set; the other members keep their defaults.
AppPaths paths_for(const fs::path& models) {
  AppPaths paths;
  paths.models_dir = models;
  return paths;
}

// Every entry below the models folder, as "family/name" (links and folders included).
std::set<std::string> entries(const fs::path& models) {
  // A set, because the order of directory iteration is unspecified. The iterator does not descend
  // into linked folders by default, so a link counts as one entry.
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(models))
    found.insert(e.path().lexically_relative(models).string());
  return found;
}

// The expected state is the earlier one minus the names in removed. Family folders are entries
// too, so a folder must survive even when its last file goes.
TEST(EditModelRemovalTest, RemovesTheFilesNoOtherInstalledModelOfTheFamilyUses) {
  struct Case {
    const char* name;
    std::string model_id;
    std::function<void(const fs::path& models)> lay;
    std::vector<std::string> removed;  // entries gone afterwards
  };
  const std::vector<Case> cases = {
      {"q4_k_m beside an installed q5_k_m keeps the shared three",
       "qwen_edit_2511_q4_k_m",
       [](const fs::path& m) {
         // Five files in all, since the models differ only in the diffusion file. The second
         // model's claim on the other three keeps them.
         install_edit_model(m, "qwen_edit_2511_q4_k_m");
         install_edit_model(m, "qwen_edit_2511_q5_k_m");
       },
       {kQwen + "/qwen-image-edit-2511-Q4_K_M.gguf"}},
      {"q4_k_m alone, q5_k_m lacking its diffusion file, removes all four",
       "qwen_edit_2511_q4_k_m",
       [](const fs::path& m) { install_edit_model(m, "qwen_edit_2511_q4_k_m"); },
       {kQwen + "/qwen-image-edit-2511-Q4_K_M.gguf", kQwen + "/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
        kQwen + "/Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", kQwen + "/qwen_image_vae.safetensors"}},
      {"flux q8_0 beside an installed q4_0 keeps the vae",
       "flux2_klein_4b_q8_0",
       [](const fs::path& m) {
         // These two have separate text encoders and share only the vae, so two of the three files
         // go.
         install_edit_model(m, "flux2_klein_4b_q4_0");
         install_edit_model(m, "flux2_klein_4b_q8_0");
       },
       {kFlux + "/flux-2-klein-4b-Q8_0.gguf", kFlux + "/Qwen3-4B-Q8_0.gguf"}},
      {"a model of another family spares nothing",
       "flux2_klein_4b_q8_0",
       [](const fs::path& m) {
         install_edit_model(m, "qwen_edit_2511_q2_k");
         install_edit_model(m, "flux2_klein_4b_q8_0");
       },
       {kFlux + "/flux-2-klein-4b-Q8_0.gguf", kFlux + "/Qwen3-4B-Q8_0.gguf",
        kFlux + "/flux2-vae.safetensors"}},
      {"none of its files exist",
       "flux2_klein_4b_q4_0",
       [](const fs::path& m) { fs::create_directories(m / kFlux); },
       {}},
      {"a file of the wrong length goes; a folder, a .part file and an unlisted file stay",
       "flux2_klein_4b_q4_0",
       [](const fs::path& m) {
         // Length 7 instead of the listed one: the file still goes, so an incomplete file does not
         // block its own removal. The entries laid after it must stay.
         sparse_file(m / kFlux / "flux-2-klein-4b-Q4_0.gguf", 7);
         fs::create_directories(m / kFlux / "Qwen3-4B-Q4_K_M.gguf");
         sparse_file(m / kFlux / "flux2-vae.safetensors.part", 5);
         sparse_file(m / kFlux / "notes.txt", 5);
       },
       {kFlux + "/flux-2-klein-4b-Q4_0.gguf"}},
      {"a link is removed as a link; its target stays",
       "flux2_klein_4b_q4_0",
       [](const fs::path& m) {
         // The target has the vae's full listed length, and its entry under shared must still be
         // there afterwards.
         sparse_file(m / "shared" / "vae", 336211292);
         fs::create_directories(m / kFlux);
         fs::create_symlink(m / "shared" / "vae", m / kFlux / "flux2-vae.safetensors");
         // This link leads nowhere, and the case expects it to stay: it is not among the removed
         // names below.
         fs::create_symlink(m / "shared" / "gone", m / kFlux / "Qwen3-4B-Q4_K_M.gguf");
       },
       {kFlux + "/flux2-vae.safetensors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir models;
    c.lay(models.path());
    // Taken after lay and before the removal; at any other moment it would not describe the
    // starting state.
    const std::set<std::string> before = entries(models.path());
    auto removed = remove_edit_model_files(paths_for(models.path()), c.model_id);
    ASSERT_TRUE(removed) << removed.error().text();
    // True even in the case where no file existed: the value tells that the id belongs to an
    // editing model, not that something was deleted.
    EXPECT_TRUE(*removed);
    std::set<std::string> expected = before;
    for (const auto& name : c.removed) {
      // erase returns 0 for a name that was never laid, so a misspelt name in a case is reported
      // and not silently ignored.
      EXPECT_EQ(expected.erase(name), 1u) << name << " was not there to remove";
    }
    EXPECT_EQ(entries(models.path()), expected);
  }
}

// An unknown id is a success carrying false, not an error, hence the two separate checks. The
// installed model gives the call something it could wrongly delete.
TEST(EditModelRemovalTest, AnIdOfNoEditingModelTouchesNothing) {
  TempDir models;
  install_edit_model(models.path(), "flux2_klein_4b_q4_0");
  const auto before = entries(models.path());
  for (const char* id : {"realesrgan_x4plus", "FLUX2_KLEIN_4B_Q4_0", ""}) {
    auto removed = remove_edit_model_files(paths_for(models.path()), id);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << id;
  }
  EXPECT_EQ(entries(models.path()), before);
}

TEST(EditModelRemovalTest, SharedNamesComeFromInstalledModelsOfTheFamilyOnly) {
  TempDir models;
  install_edit_model(models.path(), "qwen_edit_2511_q2_k");
  install_edit_model(models.path(), "qwen_edit_2511_q3_k_s");
  install_edit_model(models.path(), "flux2_klein_4b_q4_0");
  const auto list = edit_models_from_json(builtin_edit_models_text(), models.path()).value();
  // Q8_0 has no diffusion file here, so it is not installed. The result also holds names Q8_0 does
  // not use, such as the Q2_K diffusion file.
  const auto target = find_edit_model(list, "qwen_edit_2511_q8_0").value();
  // q2_k and q3_k_s in list order, repeats kept; the flux model is of another family.
  EXPECT_EQ(collect_shared_edit_files(list, target),
            (std::vector<std::string>{
                "qwen-image-edit-2511-Q2_K.gguf", "Qwen2.5-VL-7B-Instruct.Q2_K.gguf",
                "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "qwen_image_vae.safetensors",
                "qwen-image-edit-2511-Q3_K_S.gguf", "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
                "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "qwen_image_vae.safetensors"}));
}

}  // namespace
}  // namespace brivane
