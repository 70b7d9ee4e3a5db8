/*
 * Gathers the values fixed at build time into one identity and derives from it the target name
 * that tells builds apart. It also checks engine ids and reads the chosen channel from the data
 * folder.
 */
#include "updates/update_identity.h"

#include "platform/files.h"
#include "updates/update_identity_config.h"

namespace brivane {

UpdateBuildIdentity update_build_identity() {
  UpdateBuildIdentity identity;
  identity.public_key = std::string(build_config::kUpdatePublicKey);
  identity.feed_url = std::string(build_config::kUpdateFeedUrl);
  identity.backend = std::string(build_config::kUpdateBackend);
  identity.engine_id = std::string(build_config::kUpdateEngineId);
  identity.kind = std::string(kDistributionKind);
  identity.count_url = std::string(build_config::kUpdateCountUrl);
  return identity;
}

// The feed and count addresses are not required here.
bool is_configured(const UpdateBuildIdentity& identity) {
  return !identity.public_key.empty() && !identity.backend.empty() && !identity.engine_id.empty();
}

// Platform "linux", backend "b" and kind "k" give "linux-x86_64-b-k".
std::string update_target(std::string_view platform, const UpdateBuildIdentity& identity) {
  std::string target(platform);
  target += "-x86_64-";
  target += identity.backend;
  target += '-';
  target += identity.kind;
  return target;
}

std::string update_target(const UpdateBuildIdentity& identity) {
  return update_target(kUpdatePlatform, identity);
}

// One to 128 ASCII characters; dots and slashes are refused, so an id cannot form a path of
// several parts.
bool is_valid_engine_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The content must be exactly the bytes stable: a trailing newline, quotes or an unreadable file
// all give "beta".
std::string read_update_channel(const std::filesystem::path& data_dir) {
  auto content = platform::read_file(data_dir / "update-channel.json");
  if (content && *content == "stable") return "stable";
  return "beta";
}

}  // namespace brivane
