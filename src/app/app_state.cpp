#include "app/app_state.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/backup.h"
#include "app/data_folder_claim.h"
#include "app/data_version.h"
#include "catalog/model_library.h"
#include "engine/active_job.h"
#include "engine/engine_location.h"
#include "engine/exit_policy.h"
#include "host/version.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "settings/replace_keeping_previous.h"
#include "settings/settings_document.h"
#include "updates/engine_installer.h"
#include "updates/pending_activation.h"
#include "updates/update_file_download.h"

namespace brivane {

namespace {

// Engine installations that a killed process left half done, wherever this program looks for
// an engine it installed: each engine of the data folder and the one beside the program. A
// failure is reported and tried again at the next start.
void recover_engine_installations(const AppPaths& paths) {
  std::vector<std::filesystem::path> parents;
  std::error_code ec;
  // Real folders only: a link under engines/ leads out of the data folder, and nothing there is
  // this program's to remove or rename.
  for (std::filesystem::directory_iterator it(paths.data_dir / "engines", ec), end;
       !ec && it != end; it.increment(ec)) {
    auto status = platform::link_status(it->path());
    if (status && status->kind == platform::FileKind::folder) parents.push_back(it->path());
  }
  if (auto program = running_program_path(); program && program->has_parent_path())
    parents.push_back(program->parent_path());
  for (const auto& parent : parents)
    if (auto recovered = recover_interrupted_installations(parent); !recovered)
      std::fprintf(stderr, "could not recover an interrupted engine installation: %s\n",
                   format_app_error(recovered.error()).c_str());
}

// Scratch folders that the last run left beside its outputs: the folder of a job in flight at
// its exit, or one whose removal failed. Only folders the store noted, under a scratch folder's
// name, are removed; nothing else in the output folders is touched. One that cannot be removed
// now stays noted for the next start.
void remove_left_scratch_folders(WorkQueue& queue) {
  auto noted = noted_scratch_folders(queue);
  if (!noted) {
    std::fprintf(stderr, "could not read the temporary folders left by the last run: %s\n",
                 format_app_error(noted.error()).c_str());
    return;
  }
  for (const std::string& text : *noted) {
    const std::filesystem::path folder(text);
    if (is_scratch_folder_name(folder.filename().string())) {
      ActiveJobRecord left;
      left.scratch_directory = folder;
      if (Status removed = remove_job_scratch(left); !removed) {
        std::fprintf(stderr, "%s\n", format_app_error(removed.error()).c_str());
        continue;
      }
    }
    if (Status forgotten = forget_scratch_folder(queue, text); !forgotten)
      std::fprintf(stderr, "%s\n", format_app_error(forgotten.error()).c_str());
  }
}

}  // namespace

void settle_engine_folders(const AppPaths& paths) {
  recover_engine_installations(paths);
  // A failure only costs the undo, which the next start tries again.
  if (auto settled = settle_pending_activation(paths.data_dir, kAppVersion); !settled)
    std::fprintf(stderr, "could not settle the pending engine activation: %s\n",
                 format_app_error(settled.error()).c_str());
}

Result<DataFolderClaim> claim_data_folder() {
  TRY_ASSIGN(auto paths, resolve_app_paths());
  // Before anything in the folder is read or written: one process at a time owns it.
  TRY_ASSIGN(std::optional<platform::FileLock> owner,
             platform::FileLock::try_lock(paths.data_dir / kDataFolderLockName));
  if (!owner) return fail(AppError::config(std::string(kDataFolderInUse)));
  return DataFolderClaim{std::move(paths), std::move(*owner)};
}

Result<std::shared_ptr<AppState>> create_app_state() {
  TRY_ASSIGN(auto claim, claim_data_folder());
  return create_app_state(std::move(claim));
}

Result<std::shared_ptr<AppState>> create_app_state(DataFolderClaim claim) {
  const AppPaths& paths = claim.paths;
  // Before anything looks up the engine.
  settle_engine_folders(paths);
  const std::string label = app_version_label();
  TRY(reconcile_data_version(paths, label, settings_need_recovery(paths.settings_path)));

  auto queue = open_work_queue(paths.database_path);
  if (!queue) return fail(with_backup_set(paths, std::move(queue.error())));
  // Opening the store recovered the jobs the last run left with the engine; their folders go.
  remove_left_scratch_folders(*queue);
  // A file failed because the engine stopped while reading it is probed again: the stops may
  // have been the engine's fault, not the file's.
  if (Status retried = retry_probes_failed_with(*queue, kProbeStoppedText); !retried)
    std::fprintf(stderr, "could not ask for the probes again: %s\n",
                 format_app_error(retried.error()).c_str());
  // The playback copies of a run that was killed before it could remove them go too.
  if (Status removed = remove_left_playback_folders(paths.work_dir); !removed)
    std::fprintf(stderr, "could not remove the playback copies an earlier run left: %s\n",
                 format_app_error(removed.error()).c_str());
  // A catalog that does not read ends start-up with its Json error (the store closes with it).
  TRY_ASSIGN(auto catalog, load_catalog(builtin_catalog_text(), paths.models_dir));
  auto state = std::make_shared<AppState>(std::move(claim.owner), paths, std::move(*queue));
  // So do the partial files of update downloads it cut short.
  if (Status removed = remove_left_partial_files(paths.data_dir / kUpdatesFolderName); !removed)
    std::fprintf(stderr, "could not remove the update files an earlier run left unfinished: %s\n",
                 format_app_error(removed.error()).c_str());
  {
    TRY_ASSIGN(auto part, lock_state(state->catalog));
    *part = std::move(catalog);
  }

  // A first run: neither the settings file (nor the previous copy the loader falls back to) nor
  // the older flat one exists yet. Decided before loading, which writes nothing.
  state->pick_accelerator_pending = !platform::path_exists(paths.settings_path) &&
                                    !platform::path_exists(previous_sibling(paths.settings_path)) &&
                                    !platform::path_exists(paths.legacy_settings_path);
  auto loaded = load_or_import_settings(paths);
  {
    TRY_ASSIGN(auto settings, lock_state(state->settings));
    *settings = std::move(loaded.settings);
  }
  {
    TRY_ASSIGN(auto recipes, lock_state(state->recipes));
    *recipes = std::move(loaded.recipes);
  }
  {
    // A file that does not load means no result yet; it stays as it is until a run replaces it.
    TRY_ASSIGN(auto latest, lock_state(state->latest_benchmark));
    *latest = load_benchmark_result(paths.benchmark_path);
  }
  return state;
}

bool is_data_folder_in_use(const AppError& error) {
  return error == AppError::config(std::string(kDataFolderInUse));
}

}  // namespace brivane
