#pragma once

// Semantic Versioning 2.0.0 texts: the parser whose messages users see, and precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brivane {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// MAJOR.MINOR.PATCH without leading zeros, an optional pre-release after '-' and optional build
// metadata after '+'; nothing around it. The error is the message shown to the user, e.g.
// "unexpected character 'v' while parsing major version number".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: the numbers, then a pre-release below its release, identifiers one by one
// (numeric ones numerically and below alphanumeric ones, a longer list above its prefix). Build
// metadata plays no part.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);
// Precedence, then build metadata as the tie-break: any metadata ranks above none, then
// identifier by identifier as for pre-releases.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace brivane
