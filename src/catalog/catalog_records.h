#pragma once

// The model catalog's records and how they are read from and written to JSON. Each record is
// described once below; the reader (object or positional array form, exact error texts with
// line and column) and the compact writer both follow that description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/record.h"

namespace brivane {

// One file of a model made of several files (temporal video models, editing models).
struct ModelFile {
  std::string role;
  std::string filename;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::string download_url;

  bool operator==(const ModelFile&) const = default;
};

// One single-file image model.
struct CatalogModel {
  std::string model_id;
  std::string name;
  std::string filename;
  std::string description;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::string download_url;
  std::string architecture;
  uint32_t native_scale = 0;
  std::vector<std::string> purposes;
  uint32_t quality_tier = 0;
  uint32_t speed_tier = 0;
  uint32_t recommended_halo = 0;
  std::string source_url;
  std::string license_name;
  std::string license_url;
  std::string author;
  double memory_factor = 0.0;
  double time_factor = 0.0;
  double speed_factor = 0.0;
  uint64_t vram_estimate_mb = 0;
  std::string pair_with;
  std::string commercial_use_status;
  std::optional<bool> commercial_use_allowed;
  bool automated_download_allowed = false;
  bool redistribution_allowed = false;
  bool attribution_required = false;
  bool terms_acceptance_required = false;
  std::string engine_id;
  std::string support_tier;
  std::string rights_status;
  std::string display_name;
  std::string role;
  std::string stage;
  std::vector<std::string> fixes;
  std::vector<std::string> content;
  // Computed from the model library (refresh_installed_models), whatever the text said.
  bool installed = false;
  std::optional<std::string> installed_path;

  bool operator==(const CatalogModel&) const = default;
};

// One temporal video model; its files lie together in the family folder.
struct CatalogVideoModel {
  std::string model_id;
  std::string name;
  std::string description;
  std::string family;
  std::string engine_kind;
  std::vector<ModelFile> files;
  std::string license_name;
  std::string license_url;
  std::string author;
  std::string source_url;
  uint64_t min_unified_memory_gb = 0;
  uint64_t min_vram_gb = 0;
  uint32_t temporal_window = 0;
  uint32_t temporal_overlap = 0;
  std::optional<bool> commercial_use_allowed;
  bool automated_download_allowed = false;
  bool terms_acceptance_required = false;
  std::string engine_id;
  std::string support_tier;
  // Computed from the model library (refresh_installed_models), whatever the text said.
  uint64_t total_size_bytes = 0;
  bool installed = false;
  std::optional<std::string> installed_path;

  bool operator==(const CatalogVideoModel&) const = default;
};

struct CatalogManifest {
  uint32_t schema_version = 0;
  std::string catalog_revision;
  std::vector<CatalogModel> models;
  std::vector<CatalogVideoModel> video_models;

  bool operator==(const CatalogManifest&) const = default;
};

constexpr auto json_record(json::Tag<ModelFile>) {
  using F = ModelFile;
  return json::record<F>(
             "ModelFile", json::field("role", &F::role), json::field("filename", &F::filename),
             json::field("size_bytes", &F::size_bytes), json::field("sha256", &F::sha256),
             json::field("download_url", &F::download_url))
      .with_array_form();
}

constexpr auto json_record(json::Tag<CatalogModel>) {
  using M = CatalogModel;
  using json::field;
  return json::record<M>(
             "CatalogModel", field("model_id", &M::model_id), field("name", &M::name),
             field("filename", &M::filename), field("description", &M::description),
             field("size_bytes", &M::size_bytes), field("sha256", &M::sha256),
             field("download_url", &M::download_url), field("architecture", &M::architecture),
             field("native_scale", &M::native_scale), field("purposes", &M::purposes),
             field("quality_tier", &M::quality_tier), field("speed_tier", &M::speed_tier),
             field("recommended_halo", &M::recommended_halo), field("source_url", &M::source_url),
             field("license_name", &M::license_name), field("license_url", &M::license_url),
             field("author", &M::author), field("memory_factor", &M::memory_factor),
             field("time_factor", &M::time_factor), field("speed_factor", &M::speed_factor),
             field("vram_estimate_mb", &M::vram_estimate_mb), field("pair_with", &M::pair_with),
             field("commercial_use_status", &M::commercial_use_status),
             // May be absent from an object, but holds its place (as null) in the array form.
             field("commercial_use_allowed", &M::commercial_use_allowed),
             field("automated_download_allowed", &M::automated_download_allowed),
             field("redistribution_allowed", &M::redistribution_allowed),
             field("attribution_required", &M::attribution_required),
             field("terms_acceptance_required", &M::terms_acceptance_required),
             field("engine_id", &M::engine_id), field("support_tier", &M::support_tier),
             field("rights_status", &M::rights_status).defaulted(),
             field("display_name", &M::display_name).defaulted(),
             field("role", &M::role).defaulted(), field("stage", &M::stage).defaulted(),
             field("fixes", &M::fixes).defaulted(), field("content", &M::content).defaulted(),
             field("installed", &M::installed).defaulted(),
             field("installed_path", &M::installed_path).defaulted().omit_when_absent())
      .with_array_form();
}

constexpr auto json_record(json::Tag<CatalogVideoModel>) {
  using V = CatalogVideoModel;
  using json::field;
  return json::record<V>(
             "CatalogVideoModel", field("model_id", &V::model_id), field("name", &V::name),
             field("description", &V::description), field("family", &V::family),
             field("engine_kind", &V::engine_kind), field("files", &V::files),
             field("license_name", &V::license_name), field("license_url", &V::license_url),
             field("author", &V::author), field("source_url", &V::source_url),
             field("min_unified_memory_gb", &V::min_unified_memory_gb),
             field("min_vram_gb", &V::min_vram_gb), field("temporal_window", &V::temporal_window),
             field("temporal_overlap", &V::temporal_overlap),
             field("commercial_use_allowed", &V::commercial_use_allowed),
             field("automated_download_allowed", &V::automated_download_allowed),
             field("terms_acceptance_required", &V::terms_acceptance_required),
             field("engine_id", &V::engine_id), field("support_tier", &V::support_tier),
             field("total_size_bytes", &V::total_size_bytes).defaulted(),
             field("installed", &V::installed).defaulted(),
             field("installed_path", &V::installed_path).defaulted().omit_when_absent())
      .with_array_form();
}

constexpr auto json_record(json::Tag<CatalogManifest>) {
  using M = CatalogManifest;
  return json::record<M>("CatalogManifest", json::field("schema_version", &M::schema_version),
                         json::field("catalog_revision", &M::catalog_revision),
                         json::field("models", &M::models),
                         json::field("video_models", &M::video_models))
      .with_array_form();
}

// Reads a whole text as one catalog document (white space may surround it, nothing else may
// follow). A failure is the reader's Json error, worded with its line and column; there is
// never a partial catalog.
Result<CatalogManifest> catalog_manifest_from_json(std::string_view text);

// The same for a text holding one record; the catalog's lists read their elements this way.
Result<CatalogModel> catalog_model_from_json(std::string_view text);
Result<CatalogVideoModel> catalog_video_model_from_json(std::string_view text);
Result<ModelFile> model_file_from_json(std::string_view text);

// The catalog document compiled into the program: the bytes of src/catalog/builtin_catalog.json.
std::string_view builtin_catalog_text();

}  // namespace brivane
