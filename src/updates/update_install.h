#pragma once

// The install_update command: a downloaded, verified release is installed. No work may be
// running; the settings are saved and the data backed up; the release's engine is put in place
// (from its package, or by adopting the engine in use) and tried; the running engine is stopped
// and the store closed; the new engine is activated and the release's installer started. When
// activation or hand-off fails, everything goes back as it was.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "queue/work_queue.h"
#include "updates/copy_dir.h"
#include "updates/update_service.h"

namespace brivane {

inline constexpr std::string_view kFinishWorkBeforeInstall =
    "Finish processing, cancellation and model downloads before installing";
inline constexpr std::string_view kDownloadUpdateFirst = "Download and verify the update first";
inline constexpr std::string_view kEnginePathHasNoParent = "Installed engine path has no parent";
inline constexpr std::string_view kWorkerDidNotStop =
    "The inference worker did not stop; update was not installed";
inline constexpr std::string_view kPreparingInstallMessage =
    "Backing up data and preparing the verified update\u2026";
inline constexpr std::string_view kUpdateRestoredPrefix =
    "Update failed; previous version restored. ";
// The label of the backup set made before an installation.
inline constexpr std::string_view kInstallBackupLabel = "before-install";

// What tests replace; the defaults are the real thing.
struct UpdateInstallSeams {
  // Bytes available on the volume that holds the updates folder.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;
  // How adoption makes its hard links.
  LinkMaker hard_link;
  // The running engine's process id; 0 when none runs.
  std::function<std::uint32_t()> worker_pid;
  // How the store is opened again after a failed activation.
  std::function<Result<WorkQueue>(const std::filesystem::path&)> open_store;
  std::chrono::milliseconds stop_deadline{10000};
  std::chrono::milliseconds stop_poll{100};
  std::chrono::seconds handshake_timeout{60};
};

// The installation in the order that the page and the other commands rely on; see the header
// comment. Holds update_busy, update_installing and, from after the flag, the update-install
// lock to the end. A failure inside the activation is rolled back (marker, store, engine) and
// published as "Update failed; previous version restored. <E>" before it is returned. On this
// platform a successful hand-off counts as not returning: the application is asked to leave
// with status 0 and the updates folder stays.
Status install_downloaded_update(AppState& state, AppHandle& app, const UpdateSeams& seams = {},
                                 const UpdateInstallSeams& install_seams = {});

// The command body: a Store-managed installation is refused without any change; otherwise the
// installation runs, and its failure is published with stage "downloaded" (a downloaded update
// is held) or "error", the error's text as message, and returned.
Status install_update(AppState& state, AppHandle& app, const UpdateSeams& seams = {},
                      const UpdateInstallSeams& install_seams = {});

}  // namespace brivane
