#include "updates/update_install.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "app/backup.h"
#include "engine/engine_check.h"
#include "engine/engine_client.h"
#include "engine/engine_location.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "settings/settings_service.h"
#include "updates/engine_installer.h"
#include "updates/pending_activation.h"
#include "updates/release_contract.h"
#include "updates/update_download.h"
#include "updates/update_handoff.h"
#include "updates/update_verification.h"

namespace brivane {

namespace fs = std::filesystem;

namespace {

// What the activation needs of the held pending update.
struct Activation {
  fs::path marker;
  std::string engine_id;
  fs::path updates;
  DownloadFile package;
  std::string public_key;
  std::string version;
  std::vector<std::string> installer_args;
  std::optional<std::string> previous;
};

Status ensure_no_work(AppState& state) {
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!runtime->active_job_id.empty()) return fail(validation_error(kFinishWorkBeforeInstall));
  }
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    TRY_ASSIGN(const bool active, queue_has_active_jobs(*db));
    if (active) return fail(validation_error(kFinishWorkBeforeInstall));
  }
  TRY_ASSIGN(auto downloads, lock_state(state.active_downloads));
  if (!downloads->empty()) return fail(validation_error(kFinishWorkBeforeInstall));
  return {};
}

// The release's engine package, each file checked again, unpacked into `engine_dir`.
Status install_engine_package(const EngineUpdate& engine, const fs::path& updates,
                              const fs::path& engine_dir, std::string_view public_key) {
  TRY(verify_update_file(updates / engine.manifest.name, engine.manifest, public_key));
  for (const DownloadFile& part : engine.parts)
    TRY(verify_update_file(updates / part.name, part, public_key));
  InstallEnvironment env = InstallEnvironment::system();
  // The installer's progress lines are for its command-line mode, not this process's output.
  env.out = stderr;
  if (auto installed =
          install_engine_payload(updates / engine.manifest.name, updates, engine_dir, env);
      !installed)
    return fail(AppError::io(installed.error().text()));
  return {};
}

// Copies the folder of the engine in use next to `engine_dir` and moves it into place.
Status adopt_running_engine(AppState& state, const fs::path& engine_dir,
                            const UpdateInstallSeams& seams) {
  TRY_ASSIGN(const fs::path program, current_worker_launch(state));
  const fs::path source = program.parent_path();
  if (source.empty()) return fail(validation_error(kEnginePathHasNoParent));
  const fs::path adopting = engine_dir.parent_path() / "engine.adopting";
  // Left by an attempt that stopped between the copy and the move.
  TRY(platform::remove_tree(adopting));
  if (auto copied = copy_dir_recursive(source, adopting, seams.hard_link); !copied) {
    (void)platform::remove_tree(adopting);
    return copied;
  }
  return platform::rename_file(adopting, engine_dir);
}

// Waits for the engine's exit supervisor to record the end of the process. It never waits for
// the update-install lock, unlike the engine's output reader (the router takes that lock to
// advance the queue), so the wait cannot block on this installation.
Status wait_for_engine_stop(AppState& state, const UpdateInstallSeams& seams) {
  const auto pid = [&]() -> std::uint32_t {
    return seams.worker_pid ? seams.worker_pid() : state.engine_handles.worker_pid.load();
  };
  const auto started = std::chrono::steady_clock::now();
  while (pid() != 0) {
    if (std::chrono::steady_clock::now() - started > seams.stop_deadline)
      return fail(validation_error(kWorkerDidNotStop));
    std::this_thread::sleep_for(seams.stop_poll);
  }
  return {};
}

Status activate_engine_and_run_installer(AppState& state, AppHandle& app,
                                         const Activation& activation,
                                         const UpdateInstallSeams& seams) {
  shutdown_worker(state);
  TRY(wait_for_engine_stop(state, seams));
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    // Changes the store refused before are written while it is still open; those it still
    // refuses stay kept with the connection (a roll-back writes them into the store it reopens,
    // the close names them).
    (void)store_kept_changes(*db);
    TRY(close_work_queue(*db));
  }
  // The record first: a start after a crash between the two writes finds the old marker put
  // back, never a new one without its record.
  TRY(write_pending_activation(state.paths.data_dir,
                               PendingActivation{activation.previous, activation.version}));
  TRY(platform::replace_file(activation.marker, activation.engine_id));
  if (auto started = start_update_installer(activation.updates / kApplicationPackageName,
                                            activation.package, activation.public_key,
                                            activation.installer_args, activation.updates);
      !started)
    return fail(AppError::validation(format_app_error(started.error())));
  // As the Windows updater ends the process once the installer runs, the application leaves.
  app.exit(0);
  return {};
}

// Puts back what the activation changed; the first failing step's error replaces `cause`.
Status roll_back(AppState& state, AppHandle& app, const Activation& activation,
                 UpdateStatus installing, const AppError& cause, const UpdateInstallSeams& seams) {
  if (activation.previous) {
    TRY(platform::replace_file(activation.marker, *activation.previous));
  } else {
    (void)platform::remove_file_if_present(activation.marker);
  }
  (void)drop_pending_activation(state.paths.data_dir);
  {
    TRY_ASSIGN(WorkQueue reopened, seams.open_store ? seams.open_store(state.paths.database_path)
                                                    : open_work_queue(state.paths.database_path));
    TRY_ASSIGN(auto db, lock_state(state.database));
    // The changes kept while the store refused writes go over to the reopened store, which
    // writes them now if it can.
    reopened.kept() = std::move(db->kept());
    *db = std::move(reopened);
    (void)store_kept_changes(*db);
  }
  TRY(restart_worker(state));
  installing.stage = std::string(update_stage::kDownloaded);
  installing.message = std::string(kUpdateRestoredPrefix) + format_app_error(cause);
  set_update_status(state, app, installing);
  return fail(cause);
}

Status run_installation(AppState& state, AppHandle& app, const fs::path& updates,
                        const PendingUpdate& pending, const UpdateInstallSeams& seams) {
  const fs::path& data_dir = state.paths.data_dir;
  const ReleaseContract& release = pending.release;
  const std::string& public_key = pending.identity.public_key;
  TRY(validate_release_contract(pending.identity, read_update_channel(data_dir),
                                pending.update.version, release,
                                platform::file_name_limit(updates)));
  const DownloadFile package{std::string(kApplicationPackageName), pending.update.package_url,
                             release.size, release.sha256, pending.update.package_signature};
  TRY(verify_update_file(updates / kApplicationPackageName, package, public_key));
  TRY_ASSIGN(const std::uint64_t available,
             seams.free_space ? seams.free_space(updates) : platform::free_space(updates));
  // The contract caps the unpacked size far below the 64-bit limit.
  TRY(ensure_update_space(available, release.unpacked_size + kUpdateSpaceMargin));
  TRY(save_settings_document(state));
  TRY(backup_data(state.paths, kInstallBackupLabel));

  UpdateStatus installing;
  {
    TRY_ASSIGN(auto current, lock_state(state.update_state.current_update_status));
    installing = *current;
  }
  installing.stage = std::string(update_stage::kInstalling);
  installing.message = std::string(kPreparingInstallMessage);
  set_update_status(state, app, installing);

  // The release check has found engine_id to be a plain identifier.
  const fs::path engines = data_dir / "engines" / release.engine_id;
  TRY(platform::create_dirs(engines));
  const fs::path engine_dir = engines / kEngineFolder;
  // An engine folder made by an earlier attempt is used as it stands; the handshake decides.
  if (!platform::entry_exists(engine_dir)) {
    // Only a package made for the release's engine, when that is not this build's: the check
    // of the build's id alone would install another engine's package under the release's id.
    const EngineUpdate* engine = engine_package_needed(pending.identity, release);
    if (engine) {
      TRY(install_engine_package(*engine, updates, engine_dir, public_key));
    } else {
      TRY(adopt_running_engine(state, engine_dir, seams));
    }
  }
  // The close ends the check as it ends any other work in flight, and the installation with it:
  // nothing is activated and the installer never runs after the user has quit.
  if (auto tried = check_engine_executable(engine_dir / kWorkerExecutable, seams.handshake_timeout,
                                           *state.closing);
      !tried)
    return fail(AppError::worker(std::move(tried.error())));
  if (state.closing->load()) return fail(AppError::worker(std::string(kEngineCheckStopped)));

  Activation activation;
  activation.marker = data_dir / kActiveEngineMarker;
  activation.engine_id = release.engine_id;
  activation.updates = updates;
  activation.package = package;
  activation.public_key = public_key;
  activation.version = pending.update.version;
  activation.installer_args = pending.update.installer_args;
  if (auto previous = platform::read_file(activation.marker)) activation.previous = *previous;

  auto activated = activate_engine_and_run_installer(state, app, activation, seams);
  if (!activated) return roll_back(state, app, activation, installing, activated.error(), seams);
  // The installer now owns the update: the backup's version note, the removal of the updates
  // folder and the restart belong to a hand-off that returns, which this one never does.
  return {};
}

}  // namespace

Status install_downloaded_update(AppState& state, AppHandle& app, const UpdateSeams&,
                                 const UpdateInstallSeams& seams) {
  UpdateState& slots = state.update_state;
  if (!take_flag(slots.update_busy)) return fail(validation_error(kUpdateOperationRunning));
  FlagHold busy(slots.update_busy);
  if (!take_flag(slots.update_installing)) return fail(validation_error(kUpdateOperationRunning));
  FlagHold installing(slots.update_installing);
  // Taken after the flag: a command that waited for it sees the flag and refuses. Released
  // before the flags, in the reverse order of these declarations.
  TRY_ASSIGN(auto install_lock, lock_state(state.update_install_lock));

  TRY(ensure_no_work(state));
  fs::path updates;
  {
    TRY_ASSIGN(auto downloaded, lock_state(slots.downloaded_update));
    if (!downloaded->has_value()) return fail(validation_error(kDownloadUpdateFirst));
    updates = **downloaded;
  }
  TRY_ASSIGN(auto pending, lock_state(slots.pending_update));
  if (!pending->has_value()) return fail(validation_error(kCheckForUpdatesFirst));
  return run_installation(state, app, updates, **pending, seams);
}

Status install_update(AppState& state, AppHandle& app, const UpdateSeams& seams,
                      const UpdateInstallSeams& install_seams) {
  if (seams.package_name()) return fail(validation_error(kStoreManagedRefusal));
  Status outcome;
  try {
    outcome = install_downloaded_update(state, app, seams, install_seams);
  } catch (const std::exception& e) {
    outcome = fail(AppError::validation(e.what()));
  }
  if (outcome) return outcome;
  UpdateStatus status;
  {
    TRY_ASSIGN(auto current, lock_state(state.update_state.current_update_status));
    status = *current;
  }
  {
    TRY_ASSIGN(auto downloaded, lock_state(state.update_state.downloaded_update));
    status.stage =
        std::string(downloaded->has_value() ? update_stage::kDownloaded : update_stage::kError);
  }
  status.message = format_app_error(outcome.error());
  set_update_status(state, app, status);
  return outcome;
}

}  // namespace brivane
