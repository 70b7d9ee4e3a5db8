/*
 * Hashes data piece by piece through OpenSSL's EVP interface and writes and compares digests as
 * hex text. Input goes in through update, then hex_digest or finish_sha256 closes the context;
 * after that the object takes no more input.
 */
#include "base/sha256.h"

#include <string>
#include <utility>

#include <openssl/evp.h>

namespace brivane {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::hex_digest() {
  // The move only casts to the parameter's reference type; state_ stays with this object, which
  // still frees it.
  return digest_hex(finish_sha256(std::move(*this)));
}

Sha256Digest finish_sha256(Sha256&& sha) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.state_->ctx, digest.data(), &length);
  return digest;
}

std::string digest_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

bool digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace brivane
