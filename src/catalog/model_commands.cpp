#include "catalog/model_commands.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "catalog/model_library.h"
#include "editing/edit_removal.h"
#include "platform/files.h"
#include "queue/job_request.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateInstalling = "An update is being installed";
constexpr const char* kFinishProcessing = "finish or cancel processing before removing a model";

// A queued job names its model's file in its stored request: removing the file would leave the
// job to fail when its turn comes, so every active job counts, not only the running one.
Status refuse_while_a_job_uses(AppState& state, std::string_view model_id,
                               std::string_view model_path) {
  std::vector<std::pair<std::string, std::string>> requests;
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(requests, active_job_requests(*db));
  }
  for (const auto& [media_id, request] : requests) {
    if (request_names_model(request, model_id, model_path))
      return fail(validation_error(kFinishProcessing));
  }
  return {};
}

bool is_existing_non_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Status refresh_model_library(AppState& state) {
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  refresh_installed_models(*catalog, state.paths.models_dir);
  return {};
}

Status remove_model(AppState& state, AppHandle& app, std::string_view model_id) {
  // Held to the end: no job, download finish or update installation runs beside a removal.
  TRY_ASSIGN(auto update_guard, lock_state(state.queue_runner_lock));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->active_job_id.empty()) return fail(validation_error(kFinishProcessing));
  }
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->download_model_id.empty())
      return fail(
          validation_error("wait for the current download to finish before removing a model"));
  }

  fs::path path;
  std::string installed_path;
  bool image_model = false;
  {
    TRY_ASSIGN(auto catalog, lock_state(state.catalog));
    if (const CatalogModel* model = find_catalog_model(catalog->models, model_id)) {
      image_model = true;
      if (!model->installed) return fail(validation_error("the model is not installed"));
      TRY_ASSIGN(const std::string filename, ensure_safe_filename(model->filename));
      path = state.paths.models_dir / filename;
      installed_path = model->installed_path.value_or("");
    }
  }
  TRY(refuse_while_a_job_uses(state, model_id, installed_path));
  if (!image_model) {
    TRY_ASSIGN(const bool removed, remove_edit_model_files(state.paths, model_id));
    if (!removed) return fail(validation_error("unknown image model"));
    emit_state_changed(app);
    return {};
  }

  // A file deleted by hand since the last scan is simply gone already.
  if (is_existing_non_folder(path)) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(AppError::io(ec.message()));
  }
  TRY(refresh_model_library(state));
  emit_state_changed(app);
  return {};
}

Status open_model_license(AppState& state, AppHandle& app, std::string_view model_id, bool source) {
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  const CatalogModel* model = find_catalog_model(catalog->models, model_id);
  if (!model) return fail(validation_error("Unknown model"));
  const std::string& link =
      source || model->license_url.empty() ? model->source_url : model->license_url;
  if (link.size() <= 7 || !link.starts_with("https://"))
    return fail(validation_error("No HTTPS license link is available"));
  if (auto opened = app.open(link); !opened) return fail(AppError::io(opened.error().text()));
  return {};
}

Status import_catalog_model(AppState& state, AppHandle& app, std::string_view model_id,
                            std::string_view source_path, bool accepted_terms) {
  if (state.update_state.update_installing) return fail(validation_error(kUpdateInstalling));
  TRY_ASSIGN(auto update_guard, lock_state(state.queue_runner_lock));
  if (state.update_state.update_installing) return fail(validation_error(kUpdateInstalling));

  std::string filename;
  uint64_t size = 0;
  std::string sha256;
  bool terms_required = false;
  {
    TRY_ASSIGN(auto catalog, lock_state(state.catalog));
    const CatalogModel* model = find_catalog_model(catalog->models, model_id);
    if (!model) return fail(validation_error("unknown catalog model"));
    TRY_ASSIGN(filename, ensure_safe_filename(model->filename));
    size = model->size_bytes;
    sha256 = model->sha256;
    terms_required = model->terms_acceptance_required;
  }
  // Everything below reads whole files, so it runs without the catalog's lock.
  if (terms_required && !accepted_terms)
    return fail(
        validation_error("review and accept this checkpoint's stated terms before importing it"));

  auto source = platform::canonical_path(fs::path(source_path));
  if (!source) return fail(validation_error("the selected checkpoint is unavailable"));
  if (!is_existing_non_folder(*source) || !file_matches_catalog(*source, size, sha256))
    return fail(
        validation_error("the selected file does not match the catalog size and SHA-256 digest"));

  TRY(platform::create_dirs(state.paths.models_dir));
  TRY(copy_verified_checkpoint(*source, state.paths.models_dir / filename, size, sha256));
  TRY(refresh_model_library(state));
  emit_state_changed(app);
  return {};
}

}  // namespace brivane
