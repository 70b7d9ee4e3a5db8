/*
 * Gives download tests repeatable file contents, a size check that does not throw and a fresh
 * application state.
 */
#include "support/download_fixture.h"

#include <system_error>

namespace brivane::testing {

std::string bytes_of(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  // A seed of 0 would stay 0 and give only zero bytes.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

void DownloadTest::SetUp() {
  auto created = create_app_state();
  // Ends the setup before the dereference below when creation failed.
  ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
  state_ = *created;
}

}  // namespace brivane::testing
