#include "host/web_assets.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "host/version.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The compiled-in table holds exactly the page's build output, byte for byte.
TEST(WebAssetsTest, TableMatchesTheBuiltPage) {
  const fs::path dist = fs::path(BRIVANE_SOURCE_DIR) / "frontend" / "dist";
  size_t files = 0;
  for (auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(key);
    const WebAsset* asset = find_web_asset(key);
    ASSERT_NE(asset, nullptr);
    auto decoded = decode_web_asset(*asset);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, read(entry.path()));
    EXPECT_LT(asset->compressed.size(), asset->decoded_size + 16);
  }
  EXPECT_EQ(web_assets().size(), files);
  ASSERT_NE(find_web_asset("/index.html"), nullptr);
  EXPECT_EQ(find_web_asset("/index.html")->content_type, "text/html");
  EXPECT_EQ(find_web_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_web_asset("index.html"), nullptr);
}

// Whether `script` holds `text` as a whole string literal: opened by a quote of any kind and
// closed by one, or by the line end the version file's text brings.
bool holds_literal(std::string_view script, std::string_view text) {
  for (size_t at = script.find(text); at != std::string_view::npos;
       at = script.find(text, at + 1)) {
    const size_t end = at + text.size();
    if (at == 0 || end >= script.size()) continue;
    if (std::string_view("\"'`").find(script[at - 1]) == std::string_view::npos) continue;
    if (std::string_view("\"'`\\\n").find(script[end]) != std::string_view::npos) return true;
  }
  return false;
}

// The page and the program are built from the one version file: the compiled-in page's script
// carries the program's version (a stale page build would carry another).
TEST(WebAssetsTest, ThePageCarriesTheProgramsVersion) {
  size_t scripts = 0;
  for (const WebAsset& asset : web_assets()) {
    if (!asset.path.ends_with(".js")) continue;
    ++scripts;
    auto decoded = decode_web_asset(asset);
    ASSERT_TRUE(decoded.has_value());
    if (holds_literal(*decoded, kAppVersion)) return;
  }
  ADD_FAILURE() << "no script of " << scripts << " carries " << kAppVersion;
}

TEST(WebAssetsTest, CorruptDataIsAnErrorNotACrash) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  WebAsset broken{"/x", "text/plain", garbage, 100};
  auto decoded = decode_web_asset(broken);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace brivane
