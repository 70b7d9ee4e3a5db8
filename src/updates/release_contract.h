#pragma once

// The release contract a feed entry carries beside the package address and signature: what the
// release was built for and what it supplies. Read from the parsed feed, then validated against
// this build's identity by one function.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "json/record.h"
#include "updates/download_file.h"
#include "updates/update_identity.h"

namespace brivane {

// A release's own engine, split into parts.
struct EngineUpdate {
  std::string id;
  DownloadFile manifest;
  std::vector<DownloadFile> parts;
};

struct ReleaseContract {
  std::string channel;
  std::string backend;
  std::string kind;
  std::uint32_t protocol = 0;
  std::string engine_id;
  // The application package's byte size and SHA-256.
  std::uint64_t size = 0;
  std::uint64_t unpacked_size = 0;
  std::string sha256;
  std::optional<EngineUpdate> engine;
};

constexpr auto json_record(json::Tag<EngineUpdate>) {
  using E = EngineUpdate;
  return json::record<E>("EngineUpdate", json::field("id", &E::id),
                         json::field("manifest", &E::manifest), json::field("parts", &E::parts))
      .with_array_form();
}

// `engine` may be absent, null, or left out of an array of eight.
constexpr auto json_record(json::Tag<ReleaseContract>) {
  using C = ReleaseContract;
  return json::record<C>(
             "ReleaseContract", json::field("channel", &C::channel),
             json::field("backend", &C::backend), json::field("kind", &C::kind),
             json::field("protocol", &C::protocol), json::field("engine_id", &C::engine_id),
             json::field("size", &C::size), json::field("unpacked_size", &C::unpacked_size),
             json::field("sha256", &C::sha256), json::field("engine", &C::engine).defaulted())
      .with_array_form();
}

inline constexpr std::uint64_t kMaxPackageSize = 34359738368;    // 32 GiB
inline constexpr std::uint64_t kMaxUnpackedSize = 137438953472;  // 128 GiB
inline constexpr std::size_t kMaxEngineParts = 64;
inline constexpr std::uint64_t kMaxEngineManifestSize = 1048576;  // 1 MiB
inline constexpr std::uint64_t kMaxEnginePartSize = 2147483647;   // 2^31 - 1

// The name the application package is stored under in the updates folder.
inline constexpr std::string_view kApplicationPackageName = "application.update";

inline constexpr std::string_view kReleaseIncompatible =
    "This release does not match the installed backend, channel or worker protocol";
inline constexpr std::string_view kReleaseIdentityInvalid =
    "Invalid update size, digest or engine identity";
inline constexpr std::string_view kEnginePackageInvalid = "Invalid split engine package";
inline constexpr std::string_view kReleaseNeedsEngine =
    "This release needs a different inference engine but supplies no compatible engine package";

// The contract in the feed's platform entry. A Json error with the reader's message: null (no
// contract) reads as "invalid type: null, expected struct ReleaseContract".
Result<ReleaseContract> read_release_contract(const nlohmann::json& value);

// Whether the release fits this build on `channel`: the version parses (the parser's message),
// then compatibility, identity, the engine package and the engine's availability, each group
// with its own message. Digests must be 64 lower-case hexadecimal digits, the form the file
// check compares with, so a release that could never verify is refused before any download.
// The engine package's files share the updates folder with the application package: no two of
// them may name the same file there, nor one the package or another's partial file. Before the
// other tests of the engine package, a file name the download would refuse (see
// is_safe_update_filename; `name_limit` is the longest name the updates folder takes) gives that
// refusal's own message, "Unsafe update filename".
Status validate_release_contract(const UpdateBuildIdentity& identity, std::string_view channel,
                                 std::string_view version, const ReleaseContract& contract,
                                 std::size_t name_limit);

// The engine package to fetch and count: only one whose id is the release's engine, when that
// engine is not the one this build already has. Null otherwise.
const EngineUpdate* engine_package_needed(const UpdateBuildIdentity& identity,
                                          const ReleaseContract& contract);

// The bytes the update's download transfers: the application package and the needed engine
// package's manifest and parts (saturating).
std::uint64_t update_download_size(const UpdateBuildIdentity& identity,
                                   const ReleaseContract& contract);

// Exactly 64 of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text);

}  // namespace brivane
