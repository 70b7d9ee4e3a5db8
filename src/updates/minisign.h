#pragma once

// Minisign public keys and signatures, read from their text and checked over a stream of bytes.
// Only Ed25519 keys and prehashed signatures (BLAKE2b-512 of the content) verify; the messages
// are the ones users see, so callers pass them on unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kLegacyRefused =
    "Streaming verification supports only prehashed signatures, not legacy ones";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // Prehashed ("ED") signs the BLAKE2b-512 digest of the content; legacy ("Ed") the content.
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The trusted comment's text after its "trusted comment: " prefix.
  std::string trusted_comment;
  // Covers `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> global_signature{};
};

// A comment line, then the base64 of the key record (algorithm, key id, Ed25519 key). Lines end
// with LF or CR LF; whatever follows the key line is not looked at.
Result<PublicKey> read_public_key(std::string_view text);
// Untrusted comment, signature line, "trusted comment: " line, global signature line.
Result<Signature> read_signature(std::string_view text);

// One verification over content fed in pieces. `begin` refuses a signature from another key
// and then a legacy one, before any content is read.
class StreamVerifier {
 public:
  static Result<StreamVerifier> begin(const PublicKey& key, const Signature& signature);
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;

  void update(const void* data, std::size_t size);
  // Both the content's signature and the global signature must hold.
  Status finish();

 private:
  struct State;
  explicit StreamVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brivane::minisign
