/*
 * Reads, publishes and resets the update status, and refuses work that would collide with a
 * running update. The locked slots are taken here one after another, each released before the
 * next, so these functions fit beside an installation that holds pending_update to its end.
 * Callers get copies of the status; atomic flags, not the slot locks, decide who may operate.
 */
#include "updates/update_service.h"

#include "platform/folders.h"
#include "settings/settings_document.h"
#include "updates/update_file_download.h"

namespace brivane {

namespace {

constexpr std::string_view kJobRunningForStore =
    "Finish or cancel processing before opening Store updates";

}  // namespace

void set_update_status(AppState& state, EventSink& events, const UpdateStatus& status) {
  // Taken directly: a poisoned lock leaves the stored status alone, and the page still hears.
  if (auto stored = state.update_state.current_update_status.lock()) **stored = status;
  // The slot's lock ended with the if above, so a listener that asks for the status at once does
  // not wait on it.
  events.emit_text("update-status", update_status_json(status));
}

void add_update_progress(AppState& state, EventSink& events, UpdateStatus& working,
                         std::uint64_t count) {
  working.downloaded += count;
  set_update_status(state, events, working);
}

Status ensure_no_update_installing(const AppState& state) {
  // A snapshot: holding update_install_lock across this check and the guarded work keeps an
  // installation out, since that sets the flag before it waits for the lock.
  if (state.update_state.update_installing.load())
    return fail(validation_error(kUpdateBeingInstalled));
  return {};
}

std::filesystem::path updates_folder(const AppState& state) {
  return state.paths.data_dir / kUpdatesFolderName;
}

Result<UpdateStatus> update_status(AppState& state, const UpdateSeams& seams) {
  if (seams.package_name()) {
    UpdateStatus store;
    store.managed_by_store = true;
    store.stage = std::string(update_stage::kStore);
    store.message = std::string(kStoreManagedStatusMessage);
    store.settings_recovery = settings_need_recovery(state.paths.settings_path);
    return store;
  }
  const UpdateBuildIdentity& identity = seams.identity;
  UpdateStatus status;
  {
    TRY_ASSIGN(auto stored, lock_state(state.update_state.current_update_status));
    status = *stored;
  }
  status.configured = is_configured(identity);
  status.settings_recovery = settings_need_recovery(state.paths.settings_path);
  // Filled into the copy alone, so the channel file is read again on each call until an operation
  // stores a channel.
  if (status.channel.empty()) {
    status.channel = read_update_channel(state.paths.data_dir);
    status.target = update_target(identity);
    status.stage = std::string(update_stage::kIdle);
  }
  // Comes last to replace even a stored message; the stage stays.
  if (!status.configured) status.message = std::string(kUpdatesNotPublished);
  return status;
}

Status discard_update(AppState& state, const UpdateSeams& seams) {
  if (seams.package_name()) return fail(validation_error(kStoreManagedRefusal));
  UpdateState& slots = state.update_state;
  if (!take_flag(slots.update_busy)) return fail(validation_error(kUpdateOperationRunning));
  // Made only once the flag is won; otherwise its destructor would free another operation's flag.
  FlagHold busy(slots.update_busy);

  // Removal goes first: if it fails, slots and status still stand and the discard can be repeated.
  TRY(platform::remove_tree(updates_folder(state)));
  {
    TRY_ASSIGN(auto downloaded, lock_state(slots.downloaded_update));
    downloaded->reset();
  }
  {
    TRY_ASSIGN(auto pending, lock_state(slots.pending_update));
    pending->reset();
  }
  TRY_ASSIGN(auto current, lock_state(slots.current_update_status));
  *current = UpdateStatus{};
  return {};
}

void cancel_update(AppState& state) {
  state.update_state.update_cancel_requested.store(true);
}

Status open_store_updates(AppState& state, AppHandle& app, const UpdateSeams& seams) {
  if (!seams.package_name()) return fail(validation_error(kNotStoreManaged));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->active_job_id.empty()) return fail(validation_error(kJobRunningForStore));
  }
  auto opened = app.open(kStoreUpdatesPage);
  // An Io error passes unchanged; any other kind becomes Io with its text kept.
  if (!opened && opened.error().kind() != ErrorKind::Io)
    return fail(AppError::io(opened.error().text()));
  return opened;
}

}  // namespace brivane
