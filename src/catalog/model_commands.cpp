/*
 * Runs the model commands against the catalog in the shared state and the files in the models
 * folder. Pointers from the catalog lookup are used only under the catalog's lock, and what an
 * import needs later is copied out first. Removal and import both finish by rescanning the folder,
 * so the installed flags follow the disk. An import takes the queue runner's lock before the
 * catalog's.
 */
#include "catalog/model_commands.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/model_library.h"
#include "platform/file_status.h"
#include "platform/files.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateInstalling = "An update is being installed";

// False also when the status cannot be read, so a missing path and a folder both count as nothing
// to delete or import.
bool is_existing_non_folder(const fs::path& path) {
  auto status = platform::file_status(path);
  return status && status->kind != platform::FileKind::folder;
}

}  // namespace

Status refresh_model_library(AppState& state) {
  // The guard lives until return, so callers must have released the catalog's lock.
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  refresh_installed_models(*catalog, state.paths.models_dir);
  return {};
}

Result<std::optional<ImageModelFile>> find_image_model_file(AppState& state,
                                                            std::string_view model_id) {
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  const CatalogModel* model = find_catalog_model(catalog->models, model_id);
  if (!model) return std::nullopt;
  // An unknown id is an empty success, but a known model without its file is an error. The flag
  // comes from the last scan, not from a fresh look at the disk.
  if (!model->installed) return fail(validation_error("the model is not installed"));
  TRY_ASSIGN(const std::string filename, ensure_safe_filename(model->filename));
  return ImageModelFile{state.paths.models_dir / filename, model->installed_path.value_or("")};
}

Status remove_image_model_file(AppState& state, const fs::path& path) {
  // A file deleted by hand since the last scan is simply gone already.
  if (is_existing_non_folder(path)) TRY(platform::remove_file_if_present(path));
  return refresh_model_library(state);
}

Status open_model_license(AppState& state, AppHandle& app, std::string_view model_id, bool source) {
  TRY_ASSIGN(auto catalog, lock_state(state.catalog));
  const CatalogModel* model = find_catalog_model(catalog->models, model_id);
  if (!model) return fail(validation_error("Unknown model"));
  // The condition groups as (source || license_url.empty()), so either one selects the source
  // page. The reference points into the catalog, which stays locked until this function returns.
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
  // Checked again because an installation may have begun while this call waited for the lock,
  // which is then held to the end of the import.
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

  // Links are resolved first because the match below refuses a path that is itself a link, and the
  // copy step compares this path with the library file's canonical one.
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
