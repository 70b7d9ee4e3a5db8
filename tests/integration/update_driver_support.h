#pragma once

// The headless driver's arguments for an update identity whose feed and count are served by a
// local HTTPS server, whose authority the driver is told to trust.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/https_server.h"
#include "support/temp_folders.h"

namespace brivane::testing {

struct UpdateIdentity {
  std::string public_key;
  std::string backend = "cuda";
  // The feed's folder on the server; the channel's file is read below it.
  std::string feed_path = "/brivane/updates";
};

// Writes the identity to identity.json in the home's root (the running engine is "eng-1") and
// answers the arguments that make the driver use it.
inline std::vector<std::string> update_driver_args(const TempHome& home, const HttpsServer& server,
                                                   const UpdateIdentity& identity) {
  const std::filesystem::path file = home.root() / "identity.json";
  write_bytes(file, nlohmann::json{{"public_key", identity.public_key},
                                   {"feed_url", server.url(identity.feed_path)},
                                   {"backend", identity.backend},
                                   {"engine_id", "eng-1"},
                                   {"count_url", server.url("/ping/update-check")}}
                        .dump());
  return {"--update-identity", file.string(), "--trust-ca", server.ca_file().string()};
}

}  // namespace brivane::testing
