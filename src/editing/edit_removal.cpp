/*
 * Deletes one editing model's files while sparing those its family still needs. The list is loaded
 * with fresh installed flags and the names held by other installed models are gathered before the
 * first deletion, so the removal cannot change its own decision.
 */
#include "editing/edit_removal.h"

#include <algorithm>

#include "platform/file_status.h"
#include "platform/files.h"

namespace brivane {

std::vector<std::string> collect_shared_edit_files(const std::vector<EditModel>& models,
                                                   const EditModel& target) {
  std::vector<std::string> names;
  for (const auto& model : models) {
    // A partly downloaded model protects nothing: with one file missing it is not installed, and
    // files it shares with the target go.
    if (!model.installed || model.family != target.family || model.model_id == target.model_id)
      continue;
    for (const auto& file : model.files) names.push_back(file.filename);
  }
  return names;
}

Result<bool> remove_edit_model_files(const AppPaths& paths, std::string_view model_id) {
  TRY_ASSIGN(auto models, load_edit_models(paths));
  const auto target = std::find_if(models.begin(), models.end(),
                                   [&](const EditModel& m) { return m.model_id == model_id; });
  if (target == models.end()) return false;
  const std::vector<std::string> shared = collect_shared_edit_files(models, *target);
  const std::filesystem::path folder = paths.models_dir / target->family;
  for (const auto& file : target->files) {
    if (std::find(shared.begin(), shared.end(), file.filename) != shared.end()) continue;
    const std::filesystem::path path = folder / file.filename;
    // Judged with links followed, but the removal takes the name itself, never a link's target.
    if (!platform::regular_file_exists(path)) continue;
    // Files already gone are skipped above, so calling again after a failure carries on with the
    // rest.
    TRY(platform::remove_file(path));
  }
  return true;
}

}  // namespace brivane
