/*
 * Derives what is installed from the files on disk and decides how a checkpoint enters the
 * library. Scans compare only kind and size, which keeps them cheap, while an import goes through
 * file_matches_catalog, which also hashes. copy_verified_checkpoint tells a free destination from
 * one already right or in conflict; a free one is filled through a temporary file, renamed only
 * after its own digest matches. No locks are taken here, so guarding a shared catalog is the
 * caller's part.
 */
#include "catalog/model_library.h"

#include <memory>
#include <span>

#include "base/sha256.h"
#include "base/uuid.h"
#include "platform/file_status.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafeFilename = "model catalog contains an unsafe filename";
constexpr size_t kHashChunk = size_t{1} << 20;

// The SHA-256 of everything left to read from `in`, through one 1 MiB buffer.
Result<std::string> sha256_of(platform::FileReader& in) {
  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashChunk);
  for (;;) {
    TRY_ASSIGN(const size_t n, in.read(std::span(buffer.get(), kHashChunk)));
    // A read of zero bytes marks the end, so an empty input yields the digest of no data.
    if (n == 0) break;
    sha.update(buffer.get(), n);
  }
  return sha.hex_digest();
}

bool is_regular_of_size(const platform::FileStatus& status, uint64_t size) {
  return status.kind == platform::FileKind::regular && status.size == size;
}

}  // namespace

bool library_file_present(const fs::path& path, uint64_t size) {
  auto status = platform::link_status(path);
  return status && is_regular_of_size(*status, size);
}

Result<CatalogManifest> load_catalog(std::string_view text, const fs::path& models_dir) {
  TRY_ASSIGN(auto catalog, catalog_manifest_from_json(text));
  refresh_installed_models(catalog, models_dir);
  return catalog;
}

void refresh_installed_models(CatalogManifest& catalog, const fs::path& models_dir) {
  for (auto& model : catalog.models) {
    const fs::path path = models_dir / model.filename;
    model.installed = library_file_present(path, model.size_bytes);
    if (model.installed) {
      model.installed_path = platform::path_to_text(path);
    } else {
      // Clears a path read from the text or left by an earlier scan, so an absent model never
      // carries one.
      model.installed_path.reset();
    }
  }
  for (auto& model : catalog.video_models) {
    // Summed from zero on each scan, so repeated scans do not add up: files listed with 300 and
    // 200 bytes give 500 every time, present or not.
    model.total_size_bytes = 0;
    for (const auto& file : model.files) model.total_size_bytes += file.size_bytes;
    const fs::path folder = models_dir / model.family;
    bool all_present = true;
    for (const auto& file : model.files) {
      if (!library_file_present(folder / file.filename, file.size_bytes)) {
        all_present = false;
        break;
      }
    }
    model.installed = all_present;
    if (all_present) {
      model.installed_path = platform::path_to_text(folder);
    } else {
      model.installed_path.reset();
    }
  }
}

bool file_matches_catalog(const fs::path& path, uint64_t size, std::string_view sha256) {
  // The checks and the digest are of one opened file, so a swap between them cannot pass.
  auto in = platform::FileReader::open(
      path, {.follow_links = false, .non_blocking = true, .sequential = true});
  if (!in) return false;
  // Kind and size come before the digest, so a file of the wrong length is turned down without
  // being read through.
  auto status = in->status();
  if (!status || !is_regular_of_size(*status, size)) return false;
  auto digest = sha256_of(*in);
  return digest && digest_equal(*digest, sha256);
}

Result<std::string> ensure_safe_filename(std::string_view name) {
  const bool special = name.empty() || name == "." || name == "..";
  const bool separator = name.find_first_of("/\\") != std::string_view::npos;
  // Catches names such as "C:model", which hold no separator yet carry a drive; "ab:c" passes,
  // since its second character is not a colon.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (special || separator || drive) return fail(validation_error(kUnsafeFilename));
  return std::string(name);
}

const CatalogModel* find_catalog_model(const std::vector<CatalogModel>& models,
                                       std::string_view model_id) {
  for (const auto& model : models)
    if (model.model_id == model_id) return &model;
  return nullptr;
}

namespace {

Status copy_through_temporary(const fs::path& source, const fs::path& destination, uint64_t size,
                              std::string_view sha256) {
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return fail(validation_error("model destination is invalid"));
  // A sibling of the destination, so the rename stays within one folder; the fresh UUID keeps two
  // imports from sharing a name.
  const fs::path temporary = folder / (".model-import-" + new_uuid_v4() + ".tmp");

  // A lambda, so that an early return by TRY ends only these steps and the removal below still
  // runs. After a successful rename the temporary name is gone and the removal finds nothing.
  auto place = [&]() -> Status {
    TRY(platform::copy_into_new_file(source, temporary, 0644));
    if (!file_matches_catalog(temporary, size, sha256))
      return fail(validation_error("the imported copy failed its SHA-256 verification"));
    return platform::rename_file(temporary, destination);
  };
  Status placed = place();
  // Whatever happened, no temporary file stays behind.
  (void)platform::remove_file_if_present(temporary);
  return placed;
}

}  // namespace

Status copy_verified_checkpoint(const fs::path& source, const fs::path& destination, uint64_t size,
                                std::string_view sha256) {
  static constexpr const char* kConflict =
      "a conflicting checkpoint already exists in Brivane's model library; remove it manually "
      "before importing";
  auto status = platform::link_status(destination);
  if (!status) return copy_through_temporary(source, destination, size, sha256);
  // A link under the model's name is never a model file; it is kept, not followed or replaced.
  if (status->kind == platform::FileKind::link) return fail(validation_error(kConflict));
  // The destination is no link itself, but a folder above it may be; resolving it makes the
  // comparison below work, provided the caller passes a canonical source.
  TRY_ASSIGN(const fs::path existing, platform::canonical_path(destination));
  // The user picked the library's own copy.
  if (existing == source) return {};
  if (file_matches_catalog(destination, size, sha256)) return {};
  return fail(validation_error(kConflict));
}

}  // namespace brivane
