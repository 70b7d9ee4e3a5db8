#pragma once

// The editing models: their records, the list compiled into the program and the installed
// state derived from the model library. The list is read afresh at every call and never kept,
// so its installed flags always describe the disk at that moment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "catalog/catalog_records.h"
#include "host/app_paths.h"
#include "json/record.h"

namespace brivane {

// One editing model. Its files lie together in the family folder (models folder / `family`),
// where a file that several models of the family list lies once.
struct EditModel {
  std::string model_id;
  std::string name;
  std::string family;
  std::string quantization;
  std::vector<ModelFile> files;
  uint64_t min_unified_memory_gb = 0;
  uint64_t min_vram_gb = 0;
  uint32_t default_steps = 40;
  double cfg_scale = 2.5;
  std::string license_name;
  std::string license_url;
  std::string source_url;
  bool terms_acceptance_required = false;
  bool automated_download_allowed = false;
  // Derived at every load, whatever the text said.
  bool installed = false;
  uint64_t total_size_bytes = 0;

  bool operator==(const EditModel&) const = default;
};

// The snapshot's `edit` record.
struct EditCatalog {
  std::vector<EditModel> models;
  // The runtime found at start-up; empty when none was.
  std::string runtime_path;

  bool operator==(const EditCatalog&) const = default;
};

constexpr auto json_record(json::Tag<EditModel>) {
  using M = EditModel;
  using json::field;
  return json::record<M>(
             "EditModel", field("model_id", &M::model_id), field("name", &M::name),
             field("family", &M::family), field("quantization", &M::quantization),
             field("files", &M::files), field("min_unified_memory_gb", &M::min_unified_memory_gb),
             field("min_vram_gb", &M::min_vram_gb),
             field("default_steps", &M::default_steps).defaulted(),
             field("cfg_scale", &M::cfg_scale).defaulted(), field("license_name", &M::license_name),
             field("license_url", &M::license_url), field("source_url", &M::source_url),
             field("terms_acceptance_required", &M::terms_acceptance_required),
             field("automated_download_allowed", &M::automated_download_allowed),
             field("installed", &M::installed).defaulted(),
             field("total_size_bytes", &M::total_size_bytes).defaulted())
      .with_array_form();
}

constexpr auto json_record(json::Tag<EditCatalog>) {
  return json::record<EditCatalog>("EditCatalog", json::field("models", &EditCatalog::models),
                                   json::field("runtime_path", &EditCatalog::runtime_path));
}

// The editing-model list compiled into the program: the bytes of
// src/editing/builtin_edit_models.json.
std::string_view builtin_edit_models_text();

// Reads a list text and derives each model's `total_size_bytes` and `installed` from the files
// below `models_dir`. A list that does not read is the reader's Json error, never a partial
// list. Reads metadata only, at most one query per listed file; changes nothing on disk.
Result<std::vector<EditModel>> edit_models_from_json(std::string_view text,
                                                     const std::filesystem::path& models_dir);

// The built-in list with its installed state, as every caller needs it.
Result<std::vector<EditModel>> load_edit_models(const AppPaths& paths);

// Whether the path, links followed, is a regular file of exactly `size` bytes. Unlike an image
// checkpoint, a link to a right-sized file counts: these files are never unpickled, and a
// shared model folder elsewhere is a common set-up.
bool edit_file_present(const std::filesystem::path& path, uint64_t size);

// The first model whose id equals `model_id` byte for byte.
std::optional<EditModel> find_edit_model(std::vector<EditModel> models, std::string_view model_id);

}  // namespace brivane
