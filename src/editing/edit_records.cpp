/*
 * Turns the built-in model list into records whose size and installed state come from the model
 * library. The compiled-in text goes through the JSON reader, then each model's files are looked
 * up on disk; the lookup by id works on a list already loaded.
 */
#include "editing/edit_records.h"

#include <utility>

#include "platform/file_status.h"

namespace brivane {

bool edit_file_present(const std::filesystem::path& path, uint64_t size) {
  auto status = platform::file_status(path);
  return status && status->kind == platform::FileKind::regular && status->size == size;
}

Result<std::vector<EditModel>> edit_models_from_json(std::string_view text,
                                                     const std::filesystem::path& models_dir) {
  TRY_ASSIGN(auto models, json::from_json<std::vector<EditModel>>(text));
  for (auto& model : models) {
    // Reset first, since the text may carry its own total and the file sizes are added on top.
    model.total_size_bytes = 0;
    for (const auto& file : model.files) model.total_size_bytes += file.size_bytes;
    const std::filesystem::path folder = models_dir / model.family;
    // Starts true, so a model that lists no files counts as installed.
    model.installed = true;
    for (const auto& file : model.files) {
      // The first missing file settles it; the rest are not asked about.
      if (!edit_file_present(folder / file.filename, file.size_bytes)) {
        model.installed = false;
        break;
      }
    }
  }
  return models;
}

Result<std::vector<EditModel>> load_edit_models(const AppPaths& paths) {
  return edit_models_from_json(builtin_edit_models_text(), paths.models_dir);
}

std::optional<EditModel> find_edit_model(std::vector<EditModel> models, std::string_view model_id) {
  for (auto& model : models)
    if (model.model_id == model_id) return std::move(model);
  return std::nullopt;
}

}  // namespace brivane
