/*
 * Turns JSON text into the catalog's records: each function names its record type and
 * json::from_json does the reading, so a failure comes back as that reader's own error.
 */
#include "catalog/catalog_records.h"

namespace brivane {

Result<CatalogManifest> catalog_manifest_from_json(std::string_view text) {
  return json::from_json<CatalogManifest>(text);
}

Result<CatalogModel> catalog_model_from_json(std::string_view text) {
  return json::from_json<CatalogModel>(text);
}

Result<CatalogVideoModel> catalog_video_model_from_json(std::string_view text) {
  return json::from_json<CatalogVideoModel>(text);
}

Result<ModelFile> model_file_from_json(std::string_view text) {
  return json::from_json<ModelFile>(text);
}

}  // namespace brivane
