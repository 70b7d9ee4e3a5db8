#pragma once

// A release the update feed offers: what the feed check hands on to the download and the
// installation (version, notes, the application package's address and signature), with the
// whole feed document it came from.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane {

// Handed to the installer with the application package.
inline constexpr std::string_view kEngineManagedInstallerArg = "/BRIVANE_ENGINE_MANAGED=1";

struct FeedRelease {
  std::string version;
  // Empty when the feed has none.
  std::string notes;
  // RFC 3339 date-time as the feed wrote it, when it gave one.
  std::optional<std::string> pub_date;
  // The application package, from the feed's entry for `target`.
  std::string package_url;
  std::string package_signature;
  nlohmann::json document;
  std::string target;
  std::vector<std::string> installer_args;
  std::chrono::seconds timeout{30};
};

}  // namespace brivane
