#pragma once

// Sparse stand-ins for the editing models' files: the right length without the gigabytes, which
// is all the installed test looks at.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "editing/edit_records.h"

namespace brivane::testing {

inline void sparse_file(const std::filesystem::path& path, uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).flush();
  std::filesystem::resize_file(path, size);
}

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
