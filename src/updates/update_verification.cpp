#include "updates/update_verification.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "platform/file_streams.h"
#include "updates/minisign.h"

namespace brivane {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

// Base64, then UTF-8: what the key and the signature field hold is the encoded Minisign text.
Result<std::string> decode_minisign_text(std::string_view field) {
  TRY_ASSIGN(std::string text, base64_decode(field));
  if (auto error = utf8_error(text)) return fail(AppError::validation(std::move(*error)));
  return text;
}

}  // namespace

namespace {

// Everything that can be refused without the file.
Result<minisign::StreamVerifier> begin_verification(const DownloadFile& file,
                                                    std::string_view public_key) {
  TRY_ASSIGN(const std::string key_text, decode_minisign_text(public_key));
  TRY_ASSIGN(const minisign::PublicKey key, minisign::read_public_key(key_text));
  TRY_ASSIGN(const std::string signature_text, decode_minisign_text(file.signature));
  TRY_ASSIGN(const minisign::Signature signature, minisign::read_signature(signature_text));
  return minisign::StreamVerifier::begin(key, signature);
}

// Reads `in` to its end through the size, digest and signature checks, handing every piece to
// `sink` (when given) before it is checked.
Status check_stream(platform::FileReader& in, const DownloadFile& file,
                    minisign::StreamVerifier verifier,
                    const std::function<Status(std::string_view)>& sink) {
  Sha256 sha;
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t count = 0;
  for (;;) {
    TRY_ASSIGN(const std::size_t n, in.read(buffer));
    if (n == 0) break;
    const std::string_view piece(buffer.data(), n);
    if (sink) {
      TRY(sink(piece));
    }
    sha.update(piece);
    verifier.update(piece.data(), piece.size());
    count += piece.size();
  }
  if (count != file.size) return fail(validation_error(kUpdateSizeOrChecksumFailed));
  // Byte for byte: a digest declared in upper case is not the digest this check computed.
  if (digest_hex(finish_sha256(std::move(sha))) != file.sha256)
    return fail(validation_error(kUpdateSizeOrChecksumFailed));
  if (auto verified = verifier.finish(); !verified)
    return fail(
        AppError::validation(std::string(kUpdateSignatureFailedPrefix) + verified.error().text()));
  return {};
}

}  // namespace

Status verify_update_file(const std::filesystem::path& path, const DownloadFile& file,
                          std::string_view public_key) {
  TRY_ASSIGN(minisign::StreamVerifier verifier, begin_verification(file, public_key));
  TRY_ASSIGN(auto in, platform::FileReader::open(path, {.sequential = true}));
  return check_stream(in, file, std::move(verifier), {});
}

Status copy_verified_update_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target, const DownloadFile& file,
                                 std::string_view public_key) {
  TRY_ASSIGN(minisign::StreamVerifier verifier, begin_verification(file, public_key));
  TRY_ASSIGN(auto in, platform::FileReader::open(source, {.sequential = true}));
  TRY_ASSIGN(auto out, platform::NewFile::create(target, 0700));
  TRY(check_stream(in, file, std::move(verifier),
                   [&](std::string_view piece) { return out.write(piece); }));
  return out.finish();
}

}  // namespace brivane
