#pragma once

// Sparse stand-ins for the editing models' files: the right length without the gigabytes, which
// is all the installed test looks at.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "editing/edit_records.h"
#include "support/temp_folders.h"

namespace brivane::testing {

// Every file of the built-in model, at its listed length, in its family folder.
inline void install_edit_model(const std::filesystem::path& models_dir,
                               const std::string& model_id) {
  auto model = find_edit_model(
      edit_models_from_json(builtin_edit_models_text(), models_dir).value(), model_id);
  ASSERT_TRUE(model) << model_id;
  for (const auto& file : model->files)
    sparse_file(models_dir / model->family / file.filename, file.size_bytes);
}

inline bool edit_model_installed(const std::filesystem::path& models_dir,
                                 const std::string& model_id) {
  auto model = find_edit_model(
      edit_models_from_json(builtin_edit_models_text(), models_dir).value(), model_id);
  return model && model->installed;
}

}  // namespace brivane::testing
