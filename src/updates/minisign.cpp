/*
 * Reads minisign keys and signatures into fixed-size records and verifies a signature over content
 * that arrives in pieces. The readers check form only; begin then matches key and signature and
 * starts a BLAKE2b hash, update feeds it, and finish checks two Ed25519 signatures. Content counts
 * as verified only once finish has succeeded.
 */
#include "updates/minisign.h"

#include <cstring>
#include <utility>
#include <vector>

#include <sodium.h>

#include "base/base64.h"

namespace brivane::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

AppError invalid_encoding() {
  return AppError::validation(std::string(kInvalidEncoding));
}

// The text's lines without their LF or CR LF endings.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final newline adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The inner base64 of a key or signature line, which must decode to exactly N bytes.
template <std::size_t N>
bool decode_exact(std::string_view line, std::array<std::uint8_t, N>& out) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

// The caller keeps offset + N within M: the last field ends at 10 + 32 = 42 in a key record and at
// 10 + 64 = 74 in a signature record.
template <std::size_t N, std::size_t M>
void copy_from(std::array<std::uint8_t, N>& out, const std::array<std::uint8_t, M>& record,
               std::size_t offset) {
  static_assert(N <= M);
  std::memcpy(out.data(), record.data() + offset, N);
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::array<std::uint8_t, 42> record;
  if (lines.size() < 2 || !decode_exact(lines[1], record)) return fail(invalid_encoding());
  if (record[0] != 'E' || record[1] != 'd')
    return fail(AppError::validation(std::string(kUnsupportedAlgorithm)));
  PublicKey key;
  copy_from(key.key_id, record, 2);
  copy_from(key.key, record, 10);
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  std::array<std::uint8_t, 74> record;
  Signature signature;
  // The line count is tested first because the operands after it index up to lines[3].
  if (lines.size() < 4 || !decode_exact(lines[1], record) ||
      !lines[2].starts_with(kTrustedPrefix) || !decode_exact(lines[3], signature.global_signature))
    return fail(invalid_encoding());
  // Legacy signatures pass here and are refused in begin, after the key ids are compared, so a
  // foreign key is reported first.
  if (record[0] != 'E' || (record[1] != 'D' && record[1] != 'd'))
    return fail(AppError::validation(std::string(kUnsupportedAlgorithm)));
  signature.prehashed = record[1] == 'D';
  copy_from(signature.key_id, record, 2);
  copy_from(signature.signature, record, 10);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return signature;
}

struct StreamVerifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since unique_ptr must be able to delete it. A
// moved-from verifier has a null state_, so update and finish must not be called on it.
StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

Result<StreamVerifier> StreamVerifier::begin(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) return fail(AppError::validation(std::string(kDifferentKey)));
  if (!signature.prehashed) return fail(AppError::validation(std::string(kLegacyRefused)));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail(AppError::validation(std::string(kVerificationFailed)));
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  // No key and 64 bytes of output; finish must ask for the same length, because BLAKE2b makes the
  // length part of the hash's parameters.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return StreamVerifier(std::move(state));
}

void StreamVerifier::update(const void* data, std::size_t size) {
  crypto_generichash_update(&state_->hash, static_cast<const unsigned char*>(data), size);
}

// Call once, after the last update: finalising ends the hash state.
Status StreamVerifier::finish() {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_->hash, digest, sizeof digest);
  const Signature& s = state_->signature;
  const bool content_holds = crypto_sign_verify_detached(s.signature.data(), digest, sizeof digest,
                                                         state_->key.key.data()) == 0;
  // Ties the comment to this signature: the 64 signature bytes come first, then the comment's
  // text. The explicit length keeps zero bytes in the signature.
  std::string global_message(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  global_message += s.trusted_comment;
  const bool global_holds =
      crypto_sign_verify_detached(s.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), state_->key.key.data()) == 0;
  if (!content_holds || !global_holds)
    return fail(AppError::validation(std::string(kVerificationFailed)));
  return {};
}

}  // namespace brivane::minisign
