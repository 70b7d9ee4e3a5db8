#include "updates/update_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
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

// Reads `fd` to its end through the size, digest and signature checks, handing every piece to
// `sink` (when given) before it is checked.
Status check_stream(int fd, const DownloadFile& file, minisign::StreamVerifier verifier,
                    const std::function<Status(std::string_view)>& sink) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Sha256 sha;
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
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
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::io_errno(errno));
  return check_stream(fd.get(), file, std::move(verifier), {});
}

Status copy_verified_update_file(const std::filesystem::path& source,
                                 const std::filesystem::path& target, const DownloadFile& file,
                                 std::string_view public_key) {
  TRY_ASSIGN(minisign::StreamVerifier verifier, begin_verification(file, public_key));
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(AppError::io_errno(errno));
  platform::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.get() < 0) return fail(AppError::io_errno(errno));
  TRY(check_stream(in.get(), file, std::move(verifier), [&](std::string_view piece) -> Status {
    while (!piece.empty()) {
      const ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_errno(errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }));
  if (::fsync(out.get()) != 0) return fail(AppError::io_errno(errno));
  if (::close(out.release()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace brivane
