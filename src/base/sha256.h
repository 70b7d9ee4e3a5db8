#pragma once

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

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// Streams the file through the digest; the file is never held in memory whole.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Digests are compared without regard to case.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace brivane
