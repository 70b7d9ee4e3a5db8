#pragma once

// A small catalog whose sizes and digests match fixture files the tests write, so installed,
// verified and imported models can be shown without real model files.

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "catalog/catalog_records.h"
#include "support/temp_folders.h"

namespace brivane::testing {

// The bytes of each fixture model file.
inline const std::string kAlphaBytes = "alpha weights, version 1";
inline const std::string kFaceBytes = "face weights";
inline const std::string kDitBytes = "temporal network";
inline const std::string kDit8Bytes = "temporal network, 8-bit";
inline const std::string kVaeBytes = "shared autoencoder";

inline CatalogModel fixture_model(std::string id, std::string filename, const std::string& bytes) {
  CatalogModel m;
  m.model_id = std::move(id);
  m.name = m.model_id;
  m.filename = std::move(filename);
  m.size_bytes = bytes.size();
  m.sha256 = sha256_hex(bytes);
  m.source_url = "https://example.org/" + m.model_id;
  m.license_url = "https://example.org/" + m.model_id + "/license";
  return m;
}

inline ModelFile fixture_file(std::string role, std::string filename, const std::string& bytes) {
  return {std::move(role), std::move(filename), bytes.size(), sha256_hex(bytes),
          "https://example.org/" + filename};
}

// Two image models ("alpha", and "face", whose terms need accepting) and two video models of
// the family "fam" that share the file "vae.bin".
inline CatalogManifest fixture_catalog() {
  CatalogManifest c{2, "0123456789abcdef0123456789abcdef01234567", {}, {}};
  c.models.push_back(fixture_model("alpha", "alpha.pth", kAlphaBytes));
  CatalogModel face = fixture_model("face", "face.pth", kFaceBytes);
  face.terms_acceptance_required = true;
  face.license_url = "";
  c.models.push_back(face);
  CatalogVideoModel big;
  big.model_id = "video_big";
  big.family = "fam";
  big.files = {fixture_file("dit", "dit.bin", kDitBytes),
               fixture_file("vae", "vae.bin", kVaeBytes)};
  CatalogVideoModel small = big;
  small.model_id = "video_small";
  small.files[0] = fixture_file("dit", "dit8.bin", kDit8Bytes);
  c.video_models = {big, small};
  return c;
}

// The names in a folder that an import's temporary file would have.
inline std::vector<std::string> import_leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".model-import-")) names.push_back(name);
  }
  return names;
}

}  // namespace brivane::testing
