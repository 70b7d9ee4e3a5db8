#pragma once

// Which updates belong to this build: its signing key, feed, engine backend and engine, fixed when
// the program is built (the BRIVANE_UPDATE_* cache settings), and the few facts about the
// installation that every update operation asks first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brivane {

struct UpdateBuildIdentity {
  // Base64 of the whole Minisign public key file (comment line and key line).
  std::string public_key;
  // The feed's base address; trailing slashes may stand.
  std::string feed_url;
  // The compute backend word of the engine shipped with this build.
  std::string backend;
  // The identifier of the engine shipped with this build.
  std::string engine_id;
  std::string kind;
  // The full address of the anonymous update-check count endpoint.
  std::string count_url;

  bool operator==(const UpdateBuildIdentity&) const = default;
};

// The platform word of every target this build names.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kDistributionKind = "native";

inline constexpr std::string_view kStoreManagedRefusal =
    "This installation receives app and engine updates through Microsoft Store.";
inline constexpr std::string_view kStoreManagedStatusMessage =
    "App and inference engine updates are provided together through Microsoft Store.";
inline constexpr std::string_view kNotStoreManaged =
    "This installation is not managed by Microsoft Store";
inline constexpr std::string_view kStoreUpdatesPage = "ms-windows-store://downloadsandupdates";

// A fresh copy of the values the build was configured with.
UpdateBuildIdentity update_build_identity();

// Signed updates need a key, a backend and an engine; the addresses take no part.
bool is_configured(const UpdateBuildIdentity& identity);

// PLATFORM-x86_64-BACKEND-KIND, joined as they stand ("windows-x86_64--native" for an empty
// backend): the key of the feed's platform entry.
std::string update_target(std::string_view platform, const UpdateBuildIdentity& identity);
// The target on this platform.
std::string update_target(const UpdateBuildIdentity& identity);

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_valid_engine_id(std::string_view text);

// The channel stored in update-channel.json: "stable" only when the file holds exactly that
// word, otherwise (missing, unreadable, any other content) "beta".
std::string read_update_channel(const std::filesystem::path& data_dir);

// How the update operations learn whether the installation is Store-packaged; tests inject a
// package name, the program asks the platform (there never is one here).
using PackageNameSource = std::optional<std::string> (*)();

}  // namespace brivane
