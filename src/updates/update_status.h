#pragma once

// What the update dialog shows: one record, kept in memory only, published with "update-status"
// and answered by update_status and check_update.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.h"

namespace brivane {

struct UpdateStatus {
  bool configured = false;
  bool managed_by_store = false;
  // Empty until an update operation stores a status (and again after a discard).
  std::string channel;
  std::string target;
  std::string stage;
  std::string version;
  std::string notes;
  // Bytes the download transfers, and those received or found valid so far.
  std::uint64_t size = 0;
  std::uint64_t downloaded = 0;
  std::string message;
  bool settings_recovery = false;

  bool operator==(const UpdateStatus&) const = default;
};

constexpr auto json_record(json::Tag<UpdateStatus>) {
  using S = UpdateStatus;
  return json::record<S>(
      "UpdateStatus", json::field("configured", &S::configured),
      json::field("managed_by_store", &S::managed_by_store), json::field("channel", &S::channel),
      json::field("target", &S::target), json::field("stage", &S::stage),
      json::field("version", &S::version), json::field("notes", &S::notes),
      json::field("size", &S::size), json::field("downloaded", &S::downloaded),
      json::field("message", &S::message), json::field("settings_recovery", &S::settings_recovery));
}

namespace update_stage {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kDownloaded = "downloaded";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kError = "error";
}  // namespace update_stage

inline constexpr std::string_view kUpdatesNotPublished =
    "Updates are not published for this preview yet. This build needs a signed update feed and "
    "a matching backend package.";
inline constexpr std::string_view kUpdateOperationRunning =
    "An update operation is already running";
inline constexpr std::string_view kUpdateBeingInstalled = "An update is being installed";
inline constexpr std::string_view kCheckForUpdatesFirst = "Check for updates first";

// The compact JSON object, fields in declaration order.
std::string update_status_json(const UpdateStatus& status);

}  // namespace brivane
