/*
 * Looks up page files in the built-in table by exact path and unpacks them on request, keeping no
 * decoded copy.
 */
#include "host/web_assets.h"

#include <brotli/decode.h>

namespace brivane {

const WebAsset* find_web_asset(std::string_view path) {
  for (const auto& asset : web_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> decode_web_asset(const WebAsset& asset) {
  std::string out(asset.decoded_size, '\0');
  size_t size = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // The decoder overwrites size with the number of bytes written, so a result shorter than the
  // table states is refused too.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) {
    return fail(AppError::config("compiled-in page asset " + std::string(asset.path) +
                                 " could not be decoded"));
  }
  return out;
}

}  // namespace brivane
