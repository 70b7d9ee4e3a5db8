#include "host/web_assets.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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

TEST(WebAssetsTest, CorruptDataIsAnErrorNotACrash) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  WebAsset broken{"/x", "text/plain", garbage, 100};
  auto decoded = decode_web_asset(broken);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace brivane
