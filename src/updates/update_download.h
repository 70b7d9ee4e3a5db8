#pragma once

// The download_update command: every file the pending update needs, each verified, into the
// updates folder, so that the installation can run later without the network.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "updates/release_contract.h"
#include "updates/update_identity.h"
#include "updates/update_service.h"

namespace brivane {

inline constexpr std::string_view kNotEnoughSpaceForUpdate =
    "Not enough free disk space to download and install this update";
inline constexpr std::string_view kUpdateSizeOverflow = "Update size overflow";
inline constexpr std::string_view kUpdateDownloadedMessage =
    "Signature verified. Install when your queue has finished.";
// Room kept beyond the download and the unpacked release.
inline constexpr std::uint64_t kUpdateSpaceMargin = 268435456;  // 256 MiB

// Validation kNotEnoughSpaceForUpdate when `available` is below `required`.
Status ensure_update_space(std::uint64_t available, std::uint64_t required);
// download size + unpacked size + kUpdateSpaceMargin, or Validation kUpdateSizeOverflow when
// the sum does not fit in 64 bits.
Result<std::uint64_t> required_update_space(std::uint64_t download_size,
                                            std::uint64_t unpacked_size);

// Whether the release's engine package is fetched: only a package made for the engine the
// release runs with (its id equals the contract's engine_id), and only when that is not the
// engine this build already has. A package of any other id would be installed under the wrong
// identity.
bool needs_engine_files(const ReleaseContract& release, const UpdateBuildIdentity& identity);

// What tests replace; the defaults are the real thing.
struct UpdateDownloadSeams {
  // Bytes available to the user on the volume that holds the folder.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// Refuses (before publishing anything) a Store-managed installation, a running update
// operation, a missing check, an updates folder that cannot be made and a volume without room
// for the download, the unpacked release and the margin. Then publishes "downloading", fetches
// the application package and, when needs_engine_files, the engine manifest and parts in order
// (one "update-status" per chunk, one per file found valid), and ends "downloaded" with the
// folder recorded, or "available" with the error's text, which it also fails with.
Status download_update(AppState& state, AppHandle& app, const UpdateSeams& seams = {},
                       const UpdateDownloadSeams& download_seams = {});

}  // namespace brivane
