#include "updates/update_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "platform/unique_fd.h"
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

Status verify_update_file(const std::filesystem::path& path, const DownloadFile& file,
                          std::string_view public_key) {
  TRY_ASSIGN(const std::string key_text, decode_minisign_text(public_key));
  TRY_ASSIGN(const minisign::PublicKey key, minisign::read_public_key(key_text));
  TRY_ASSIGN(const std::string signature_text, decode_minisign_text(file.signature));
  TRY_ASSIGN(const minisign::Signature signature, minisign::read_signature(signature_text));
  TRY_ASSIGN(minisign::StreamVerifier verifier, minisign::StreamVerifier::begin(key, signature));

  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io_errno(errno));
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Sha256 sha;
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    verifier.update(buffer.data(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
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

}  // namespace brivane
