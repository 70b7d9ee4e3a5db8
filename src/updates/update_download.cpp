/*
 * Downloads the pending update's files into the updates folder and records that folder once all
 * have arrived. download_update() claims the busy flag, copies what it needs of the pending
 * update, checks the free space and then fetches the files one after another. The status from the
 * check supplies the download size and is carried on through "downloading" to "downloaded", or
 * back to "available" on failure.
 */
#include "updates/update_download.h"

#include <string>
#include <vector>

#include "platform/files.h"
#include "updates/update_file_download.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

// What the run needs of the pending update, copied out under its lock.
struct PendingCopy {
  DownloadFile package;
  ReleaseContract release;
  UpdateBuildIdentity identity;
};

// A copy, so the slot's lock is gone before the long transfers start. Fails when no check has left
// a pending update.
Result<PendingCopy> copy_pending(AppState& state) {
  TRY_ASSIGN(auto pending, lock_state(state.update_state.pending_update));
  if (!pending->has_value()) return fail(validation_error(kCheckForUpdatesFirst));
  const PendingUpdate& p = **pending;
  PendingCopy copy{DownloadFile{std::string(kApplicationPackageName), p.update.package_url,
                                p.release.size, p.release.sha256, p.update.package_signature},
                   p.release, p.identity};
  return copy;
}

// Every file of the run in the order fetched.
std::vector<DownloadFile> files_to_fetch(const PendingCopy& pending) {
  std::vector<DownloadFile> files{pending.package};
  if (needs_engine_files(pending.release, pending.identity)) {
    // needs_engine_files() is true only when an engine is present, which this dereference relies
    // on.
    const EngineUpdate& engine = *pending.release.engine;
    files.push_back(engine.manifest);
    files.insert(files.end(), engine.parts.begin(), engine.parts.end());
  }
  return files;
}

}  // namespace

Status ensure_update_space(std::uint64_t available, std::uint64_t required) {
  if (available < required) return fail(validation_error(kNotEnoughSpaceForUpdate));
  return {};
}

// Both additions are checked because a wrapped sum would be small and would pass the space check.
Result<std::uint64_t> required_update_space(std::uint64_t download_size,
                                            std::uint64_t unpacked_size) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(download_size, unpacked_size, &sum) ||
      __builtin_add_overflow(sum, kUpdateSpaceMargin, &sum))
    return fail(validation_error(kUpdateSizeOverflow));
  return sum;
}

// True when the release brings the very engine it names and this build has another one. With
// engine and release at "e2", a build at "e1" needs the files and a build at "e2" does not.
bool needs_engine_files(const ReleaseContract& release, const UpdateBuildIdentity& identity) {
  return release.engine && release.engine->id == release.engine_id &&
         release.engine->id != identity.engine_id;
}

Status download_update(AppState& state, AppHandle& app, const UpdateSeams& seams,
                       const UpdateDownloadSeams& download_seams) {
  auto& slots = state.update_state;
  if (seams.package_name()) return fail(validation_error(kStoreManagedRefusal));
  if (!take_flag(slots.update_busy)) return fail(validation_error(kUpdateOperationRunning));
  FlagHold busy(slots.update_busy);
  // Cleared after the busy flag is taken: an old request must not stop this run, and a refused
  // call must not wipe a request meant for the running download.
  slots.update_cancel_requested = false;

  TRY_ASSIGN(const PendingCopy pending, copy_pending(state));
  const fs::path folder = updates_folder(state);
  TRY(platform::create_dirs(folder));
  UpdateStatus working;
  {
    TRY_ASSIGN(auto current, lock_state(slots.current_update_status));
    working = *current;
  }
  TRY_ASSIGN(const auto required,
             required_update_space(working.size, pending.release.unpacked_size));
  TRY_ASSIGN(const auto available, download_seams.free_space ? download_seams.free_space(folder)
                                                             : platform::free_space(folder));
  // Checked before "downloading" is published, so a refusal for lack of space leaves the shown
  // status unchanged. Exactly the required amount is enough.
  TRY(ensure_update_space(available, required));

  working.stage = std::string(update_stage::kDownloading);
  working.downloaded = 0;
  set_update_status(state, app, working);

  UpdateFileSource source;
  source.extra_ca_file = seams.extra_ca_file;
  source.stop = state.closing;
  const UpdateProgress progress = [&](std::uint64_t count) {
    add_update_progress(state, app, working, count);
  };
  Status outcome;
  for (const DownloadFile& file : files_to_fetch(pending)) {
    outcome = download_update_file(folder, file, pending.identity.public_key,
                                   slots.update_cancel_requested, progress, source);
    // The first failure ends the run; the remaining files are not requested.
    if (!outcome) break;
  }
  if (!outcome) {
    // The pending update is still in its slot, so the download can be started again without a new
    // check.
    working.stage = std::string(update_stage::kAvailable);
    working.message = format_app_error(outcome.error());
    set_update_status(state, app, working);
    return outcome;
  }
  working.stage = std::string(update_stage::kDownloaded);
  working.message = std::string(kUpdateDownloadedMessage);
  {
    // Set before the status goes out, so whoever reacts to "downloaded" finds the folder. From
    // here on check_update() refuses to run while the slot is filled.
    TRY_ASSIGN(auto downloaded, lock_state(slots.downloaded_update));
    *downloaded = folder;
  }
  set_update_status(state, app, working);
  return {};
}

}  // namespace brivane
