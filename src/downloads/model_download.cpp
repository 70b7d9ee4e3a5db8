/*
 * Takes one model download from lookup to closing message, and lets another caller cancel it.
 * download_model copies the model's record, checks its terms, claims the single slot in
 * active_downloads, transfers the files, then writes the outcome, frees the slot and sends the
 * closing message, in that order. It meets cancel_download only in active_downloads, whose entry
 * holds the flag that one sets and the other's transfer polls. Once the slot is claimed, each path
 * has to reach unregister_download, or later downloads would be refused.
 */
#include "downloads/model_download.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "catalog/model_commands.h"
#include "catalog/model_library.h"
#include "downloads/download_events.h"
#include "downloads/download_rules.h"
#include "downloads/model_files_download.h"

namespace brivane {

namespace {

constexpr std::string_view kUpdateInstalling = "An update is being installed";

// A video or editing model: what a download reads of it.
struct MultiFileModel {
  // Becomes the folder under models_dir that the files go into, once ensure_safe_filename has
  // accepted it.
  std::string family;
  std::vector<ModelFile> files;
};

// The command's own copy, so no catalog lock is held during the transfer.
struct ModelReference {
  bool automated_download_allowed = false;
  bool terms_acceptance_required = false;
  // The alternative held decides the route in transfer: a CatalogModel is one file placed directly
  // in models_dir, a MultiFileModel a list placed in its family folder.
  std::variant<CatalogModel, MultiFileModel> kind;
};

template <class M>
ModelReference multi_file_reference(const M& model) {
  return {model.automated_download_allowed, model.terms_acceptance_required,
          MultiFileModel{model.family, model.files}};
}

// The first match wins, so an identifier present in two lists resolves to the earlier one. The
// editing list is loaded only when the catalog has no match, so a failure to read it cannot block
// an image or video download.
Result<ModelReference> find_model(AppState& state, std::string_view model_id,
                                  const DownloadSeams& seams) {
  // The guard lives until the function returns, so the record is copied while the lock is held.
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  for (const auto& model : catalog->models)
    if (model.model_id == model_id)
      return ModelReference{model.automated_download_allowed, model.terms_acceptance_required,
                            model};
  for (const auto& model : catalog->video_models)
    if (model.model_id == model_id) return multi_file_reference(model);
  auto edit_models =
      seams.edit_models ? seams.edit_models(state.paths) : load_edit_models(state.paths);
  if (!edit_models) return fail(std::move(edit_models.error()));
  for (const auto& model : *edit_models)
    if (model.model_id == model_id) return multi_file_reference(model);
  return fail(validation_error("unknown model identifier"));
}

// A model closed to automated download is refused whatever accepted_terms says; acceptance counts
// only for a model that asks for it.
Status check_download_terms(const ModelReference& model, bool accepted_terms) {
  if (!model.automated_download_allowed)
    return fail(validation_error(
        "this model requires a manual upstream download because its terms are unclear"));
  if (model.terms_acceptance_required && !accepted_terms)
    return fail(
        validation_error("review and accept the model-specific license before downloading"));
  return {};
}

Status ensure_no_update_installing(const AppState& state) {
  if (state.update_state.update_installing.load()) return fail(validation_error(kUpdateInstalling));
  return {};
}

// Inserts only into an empty map, so a second call is refused even for the model that is already
// running.
Status register_download(AppState& state, const std::string& model_id, const CancelFlag& cancel) {
  TRY(ensure_no_update_installing(state));
  // Kept until the entry is in the map, so an installer waiting for this lock gets it only once
  // the download is visible in active_downloads.
  TRY_ASSIGN(auto update_lock, lock_state(state.queue_runner_lock));
  // Again under the lock: an installer sets the flag before it takes the lock.
  TRY(ensure_no_update_installing(state));
  TRY_ASSIGN(auto downloads, lock_state(state.active_downloads));
  if (!downloads->empty()) return fail(AppError::download(std::string(kAnotherDownloadActive)));
  downloads->emplace(model_id, cancel);
  return {};
}

Status unregister_download(AppState& state, const std::string& model_id) {
  TRY_ASSIGN(auto downloads, lock_state(state.active_downloads));
  downloads->erase(model_id);
  return {};
}

Status transfer(const ModelReference& model, const std::string& model_id, AppState& state,
                AppHandle& app, const std::atomic<bool>& cancel, const DownloadSeams& seams) {
  DownloadClientOptions options = seams.client;
  options.stop = state.closing;
  TRY_ASSIGN(auto client, build_download_client(options));
  if (const auto* image = std::get_if<CatalogModel>(&model.kind)) {
    // The catalog's name is checked before it is joined to models_dir; a refused name ends the run
    // before any request.
    TRY_ASSIGN(const std::string name, ensure_safe_filename(image->filename));
    ModelFileTransfer file;
    file.model_id = model_id;
    file.url = image->download_url;
    file.destination = state.paths.models_dir / name;
    file.sha256 = image->sha256;
    file.size = image->size_bytes;
    // A single file is the whole model, so a report made at 8 MiB of a 40 MiB file reads 0 + 8 of
    // 40.
    file.base = 0;
    file.total = image->size_bytes;
    return download_model_file(file, client, state, app, cancel, seams.transfer);
  }
  const auto& files = std::get<MultiFileModel>(model.kind);
  return download_model_files(model_id, files.family, files.files, cancel, client, state, app,
                              seams.transfer);
}

enum class Outcome { Ready, Paused, Failed };

// The run's outcome into the runtime status. Done while the run is still registered, so a
// download that registers right after it never has its own status overwritten.
Status write_outcome(AppState& state, Outcome outcome, const std::string& detail) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->download_model_id.clear();
  switch (outcome) {
    case Outcome::Ready:
      runtime->download_progress = 100.0;
      runtime->status_title = "Model ready";
      runtime->status_detail = "Checksum verification succeeded.";
      break;
    case Outcome::Paused:
      runtime->download_progress = 0.0;
      runtime->status_title = "Download paused";
      runtime->status_detail = "The verified download can resume later.";
      break;
    case Outcome::Failed:
      runtime->download_progress = 0.0;
      runtime->status_title = "Download failed";
      runtime->status_detail = detail;
      break;
  }
  return {};
}

}  // namespace

Status download_model(AppState& state, AppHandle& app, std::string_view model_id_view,
                      bool accepted_terms, const DownloadSeams& seams) {
  const std::string model_id(model_id_view);
  TRY_ASSIGN(const ModelReference model, find_model(state, model_id, seams));
  TRY(check_download_terms(model, accepted_terms));
  // Shared between this call and the map entry: cancel_download sets the very atomic that the
  // transfer polls, and erasing the entry cannot free it while this call still runs.
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  TRY(register_download(state, model_id, cancel));

  // The guard ends with this if statement, so this call does not hold the runtime lock across the
  // transfer. When the lock fails, the slot claimed just above is given back.
  if (auto runtime = lock_state(state.runtime)) {
    (*runtime)->download_model_id = model_id;
    (*runtime)->download_progress = 0.0;
    (*runtime)->status_title = "Downloading model";
    (*runtime)->status_detail = "Downloads are pinned and verified before installation.";
  } else {
    (void)unregister_download(state, model_id);
    return fail(std::move(runtime.error()));
  }
  emit_worker_message(app, "download-started", {{"model_id", model_id}});
  emit_state_changed(app);

  Status result = transfer(model, model_id, state, app, *cancel, seams);
  // A cancel arrives as an error like the others and has to be picked out before the failure case.
  const Outcome outcome = result                                  ? Outcome::Ready
                          : is_download_cancelled(result.error()) ? Outcome::Paused
                                                                  : Outcome::Failed;
  // Formatted once, so the runtime status and the download-failed message carry the same text.
  const std::string detail = result ? std::string() : format_app_error(result.error());

  // The outcome first, then the registration goes; a failure of either ends the run silently,
  // but the slot is freed whenever its lock allows.
  Status written = write_outcome(state, outcome, detail);
  Status unregistered = unregister_download(state, model_id);
  if (!written) return written;
  if (!unregistered) return unregistered;

  switch (outcome) {
    case Outcome::Ready:
      // The files are installed and the slot is free by now. A failed refresh returns its own
      // error before download-completed is sent.
      TRY(refresh_model_library(state));
      emit_worker_message(app, "download-completed", {{"model_id", model_id}});
      break;
    case Outcome::Paused:
      emit_worker_message(app, "download-cancelled", {{"model_id", model_id}});
      break;
    case Outcome::Failed:
      emit_worker_message(app, "download-failed",
                          {{"error_message", detail}, {"model_id", model_id}});
      break;
  }
  emit_state_changed(app);
  return result;
}

Status cancel_download(AppState& state, std::string_view model_id) {
  TRY_ASSIGN(auto downloads, lock_state(state.active_downloads));
  auto it = downloads->find(std::string(model_id));
  if (it == downloads->end()) return fail(validation_error(kNotBeingDownloaded));
  // The map's lock keeps the entry from being erased between the lookup and this store. If the
  // transfer has ended but its entry is still there, the call succeeds and changes nothing.
  it->second->store(true);
  return {};
}

}  // namespace brivane
