#pragma once

// Placeholder until the catalog records land: only what the host reads of them.
#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace brivane {

struct CatalogModel {
  bool installed = false;
};
struct CatalogVideoModel {
  bool installed = false;
};
struct CatalogManifest {
  uint32_t schema_version = 0;
  std::string catalog_revision;
  std::vector<CatalogModel> models;
  std::vector<CatalogVideoModel> video_models;
};

constexpr auto json_record(json::Tag<CatalogModel>) {
  return json::record<CatalogModel>("CatalogModel", json::field("installed", &CatalogModel::installed));
}
constexpr auto json_record(json::Tag<CatalogVideoModel>) {
  return json::record<CatalogVideoModel>("CatalogVideoModel",
                                         json::field("installed", &CatalogVideoModel::installed));
}
constexpr auto json_record(json::Tag<CatalogManifest>) {
  using M = CatalogManifest;
  return json::record<M>("CatalogManifest", json::field("schema_version", &M::schema_version),
                         json::field("catalog_revision", &M::catalog_revision),
                         json::field("models", &M::models),
                         json::field("video_models", &M::video_models));
}

}  // namespace brivane
