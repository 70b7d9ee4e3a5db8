/*
 * Checks the catalog text built into the program: that it parses, holds the values listed in a
 * separate JSON data file, is stored in one exact byte form, and carries a revision that is the
 * digest of its own content. Each test starts again from the built-in text and shares no state
 * with the others. Values are compared by a recursive subset walk, so the data file constrains
 * just the members it names.
 */
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_records.h"
#include "catalog/model_library.h"
#include "platform/files.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

CatalogManifest builtin() {
  auto read = catalog_manifest_from_json(builtin_catalog_text());
  // A failed read is recorded without ending the test, and the caller then gets an empty manifest
  // instead of the value of a failed result.
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text());
  return read.value_or(CatalogManifest{});
}

// Every member that `expected` names, compared with `actual`; arrays of objects element-wise.
void expect_subset(const nlohmann::json& actual, const nlohmann::json& expected,
                   const std::string& where) {
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      // The check must come before the lookup, because indexing a const json object with a missing
      // key is undefined. A fatal failure here leaves just this call; the calling level goes on
      // with its remaining keys.
      ASSERT_TRUE(actual.contains(key)) << where << "." << key;
      expect_subset(actual[key], value, where + "." + key);
    }
  } else if (expected.is_array() && !expected.empty() && expected[0].is_object()) {
    // Lengths must agree exactly, so a surplus array element fails although a surplus object
    // member does not.
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i)
      expect_subset(actual[i], expected[i], where + "[" + std::to_string(i) + "]");
  } else {
    // Scalars, empty arrays and arrays of scalars end here and must match whole, including element
    // order.
    EXPECT_EQ(actual, expected) << where;
  }
}

bool lower_hex_digest(const std::string& s) {
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; upper case is refused.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BuiltinCatalogTest, ReadsWithEveryTabulatedValue) {
  const CatalogManifest catalog = builtin();
  EXPECT_EQ(catalog.schema_version, 2u);
  // These counts are fatal checks because the loops further down index exactly 16 and 2 elements.
  ASSERT_EQ(catalog.models.size(), 16u);
  ASSERT_EQ(catalog.video_models.size(), 2u);

  auto values =
      nlohmann::json::parse(platform::read_file(fs::path(BRIVANE_SOURCE_DIR) /
                                                "tests/unit/catalog/data/catalog_values.json")
                                .value());
  // The computed fields hold their starting values until the library is scanned.
  for (const auto& m : catalog.models) {
    EXPECT_FALSE(m.installed) << m.model_id;
    EXPECT_FALSE(m.installed_path.has_value()) << m.model_id;
    EXPECT_EQ(m.engine_id, "brivane.pytorch-spandrel") << m.model_id;
  }
  for (const auto& v : catalog.video_models) {
    EXPECT_EQ(v.total_size_bytes, 0u) << v.model_id;
    EXPECT_FALSE(v.installed) << v.model_id;
  }

  CatalogManifest scanned = catalog;
  // The scan works on a copy and a folder name that is not expected to exist, so the comparison
  // covers the computed fields as they stand with no library.
  refresh_installed_models(scanned, fs::temp_directory_path() / "no-such-model-library");
  auto written = nlohmann::json::parse(json::to_json(scanned));
  for (size_t i = 0; i < 16; ++i)
    expect_subset(written["models"][i], values["models"][i], "models[" + std::to_string(i) + "]");
  for (size_t i = 0; i < 2; ++i)
    expect_subset(written["video_models"][i], values["video_models"][i],
                  "video_models[" + std::to_string(i) + "]");
}

TEST(BuiltinCatalogTest, DigestsLinksNamesAndIdentifiersAreUsable) {
  const CatalogManifest catalog = builtin();
  std::set<std::string> ids;
  auto expect_link = [](const std::string& link, const std::string& what) {
    EXPECT_TRUE(link.starts_with("https://") && link.size() > 8) << what << ": " << link;
  };
  for (const auto& m : catalog.models) {
    // The set is shared with the video loop below, so an identifier must be unique across both
    // lists.
    EXPECT_TRUE(ids.insert(m.model_id).second) << m.model_id;
    EXPECT_TRUE(lower_hex_digest(m.sha256)) << m.model_id;
    EXPECT_EQ(ensure_safe_filename(m.filename).value_or(""), m.filename);
    expect_link(m.source_url, m.model_id);
    EXPECT_FALSE(m.author.empty()) << m.model_id;
    // The two face checkpoints have no download and no licence link; every other model both.
    const bool face = m.model_id.ends_with("_face");
    EXPECT_EQ(m.download_url.empty(), face) << m.model_id;
    EXPECT_EQ(m.license_url.empty(), face) << m.model_id;
    if (!face) {
      expect_link(m.download_url, m.model_id);
      expect_link(m.license_url, m.model_id);
    }
  }
  for (const auto& v : catalog.video_models) {
    EXPECT_TRUE(ids.insert(v.model_id).second) << v.model_id;
    EXPECT_TRUE(ensure_safe_filename(v.family).has_value()) << v.model_id;
    expect_link(v.source_url, v.model_id);
    expect_link(v.license_url, v.model_id);
    EXPECT_FALSE(v.author.empty()) << v.model_id;
    for (const auto& f : v.files) {
      EXPECT_TRUE(lower_hex_digest(f.sha256)) << f.filename;
      EXPECT_TRUE(ensure_safe_filename(f.filename).has_value()) << f.filename;
      expect_link(f.download_url, f.filename);
    }
  }
  // The shared autoencoder is one file: the same name, size, digest and link in both models.
  EXPECT_EQ(catalog.video_models[0].files[1], catalog.video_models[1].files[1]);
  EXPECT_EQ(catalog.video_models[0].files[1].role, "vae");
}

// The document's text: sorted keys, two-space indentation, CR LF line ends with a final one,
// pure ASCII with lower-case \u escapes.
TEST(BuiltinCatalogTest, TextIsInItsCanonicalForm) {
  const std::string text(builtin_catalog_text());
  auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  std::string canonical;
  for (unsigned char c : json::dump(*value, json::Style::Indented)) {
    // Line breaks inside JSON strings are escaped, so a raw newline here is one that the
    // indentation added.
    if (c == '\n') {
      canonical += "\r\n";
    } else {
      canonical += static_cast<char>(c);
    }
  }
  canonical += "\r\n";
  // Non-ASCII characters as escapes (the catalog's text uses only the basic plane).
  std::string ascii;
  for (size_t i = 0; i < canonical.size();) {
    unsigned char c = static_cast<unsigned char>(canonical[i]);
    if (c < 0x80) {
      ascii += canonical[i++];
      continue;
    }
    const int length = c >= 0xe0 ? 3 : 2;
    unsigned code = length == 3 ? c & 0x0f : c & 0x1f;
    for (int k = 1; k < length; ++k) code = code << 6 | (canonical[i + k] & 0x3f);
    // Room for the backslash, the u, four digits and the terminator.
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    ascii += escape;
    i += length;
  }
  EXPECT_EQ(text, ascii);
}

// The revision names the content: the SHA-1 of the text with the revision itself left empty.
TEST(BuiltinCatalogTest, RevisionIsTheDigestOfTheContent) {
  std::string text(builtin_catalog_text());
  const CatalogManifest catalog = builtin();
  const std::string field = "\"catalog_revision\": \"" + catalog.catalog_revision + "\"";
  const size_t at = text.find(field);
  ASSERT_NE(at, std::string::npos);
  // Blanking the value first is what lets the text contain its own digest: storing a new revision
  // does not change the hashed bytes.
  text.replace(at, field.size(), "\"catalog_revision\": \"\"");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  EXPECT_EQ(catalog.catalog_revision, hex) << "set catalog_revision to " << hex;
}

}  // namespace
}  // namespace brivane
