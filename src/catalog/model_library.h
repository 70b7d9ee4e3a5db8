#pragma once

// The model library on disk: where each catalog model's files lie, the installed flags derived
// from them, and the checks a file must pass before it enters the library.
//
// Layout: an image model's one file lies directly in the models folder under its `filename`; a
// video model's files lie in the family folder (models folder / `family`), where a file that
// several models of the family list lies once. Nothing else is kept: the catalog and the sizes
// of the files on disk are the whole state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "catalog/catalog_records.h"

namespace brivane {

// Whether the path itself is a regular file of exactly `size` bytes. A symbolic link never
// passes, whatever it points to: the engine would otherwise be handed a file that no download
// or import ever checked.
bool library_file_present(const std::filesystem::path& path, uint64_t size);

// Sets `installed`, `installed_path` and (video models) `total_size_bytes` of every model from
// the files in `models_dir`. Looks at sizes only, never hashes; cannot fail.
void refresh_installed_models(CatalogManifest& catalog, const std::filesystem::path& models_dir);

// A catalog document read as the built-in one is, with its installed flags computed from
// `models_dir` as at start-up. A text that does not read is the reader's Json error.
Result<CatalogManifest> load_catalog(std::string_view text,
                                     const std::filesystem::path& models_dir);

// True only when the path is a regular file (not a link, not a folder) of exactly `size` bytes
// whose SHA-256 equals `sha256` without regard to case. Every failure reads as false. Reads the
// whole file; call it without holding any lock of the state.
bool file_matches_catalog(const std::filesystem::path& path, uint64_t size,
                          std::string_view sha256);

// The name itself when it is one plain file name on every platform: not empty, not "." or "..",
// no "/" or "\", no drive prefix such as "C:". Otherwise Validation "model catalog contains an
// unsafe filename".
Result<std::string> ensure_safe_filename(std::string_view name);

// The first image model with exactly this id, or null. Video models are not looked at.
const CatalogModel* find_catalog_model(const std::vector<CatalogModel>& models,
                                       std::string_view model_id);

// Places a verified copy of `source` at `destination`. When nothing is there yet, the source is
// copied to a temporary sibling ".model-import-<uuid>.tmp", the copy is verified, and only then
// renamed to its final name; the temporary file never outlives the call. When something is
// there already, it is kept: the call succeeds if it is the source itself or already the right
// file, and refuses otherwise.
Status copy_verified_checkpoint(const std::filesystem::path& source,
                                const std::filesystem::path& destination, uint64_t size,
                                std::string_view sha256);

}  // namespace brivane
