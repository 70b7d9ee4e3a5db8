#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane {

// Incremental SHA-256; digest() gives 64 lower-case hex digits and ends the computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();

 private:
  friend std::array<std::uint8_t, 32> finish_sha256(Sha256&& sha);

  struct State;
  std::unique_ptr<State> state_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// Closes a computation that has been fed all its input: the standard final block, then the
// state words big-endian. The computation is used up.
Sha256Digest finish_sha256(Sha256&& sha);
// The digest as 64 lower-case hexadecimal digits, the form declared digests are compared with.
std::string digest_hex(const Sha256Digest& digest);

std::string sha256_hex(std::string_view bytes);

// Digests are compared without regard to case.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace brivane
