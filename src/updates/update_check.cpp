/*
 * Runs one update check from the refusals to the published result. check_update() claims the busy
 * flag, asks the feed and passes the answer to take_outcome(), which replaces the pending update
 * that a later download reads. One UpdateStatus is carried through the run and published at its
 * start and end. The anonymous count starts on a thread of its own as soon as the feed has
 * answered, and its fate does not touch the check's result.
 */
#include "updates/update_check.h"

#include <system_error>
#include <thread>

#include "host/version.h"
#include "platform/files.h"
#include "updates/release_contract.h"
#include "updates/update_count.h"
#include "updates/update_feed.h"

namespace brivane {

namespace {

UpdateStatus checking_status(const std::string& channel, const std::string& target) {
  UpdateStatus status;
  status.configured = true;
  status.channel = channel;
  status.target = target;
  status.stage = std::string(update_stage::kChecking);
  return status;
}

// What the check found, once the feed answered.
Status take_outcome(AppState& state, const UpdateBuildIdentity& identity,
                    const std::string& channel, std::optional<FeedRelease> release,
                    UpdateStatus& status) {
  {
    // Emptied before the answer is judged, so neither "no newer release" nor a refused contract
    // leaves an older update to download. The block ends the lock early because the same slot is
    // locked again below.
    TRY_ASSIGN(auto pending, lock_state(state.update_state.pending_update));
    pending->reset();
  }
  if (!release) {
    status.stage = std::string(update_stage::kCurrent);
    status.message = std::string(kNoNewerRelease);
    return {};
  }
  // platforms -> target -> brivane; a missing level, or one that is not an object, is null.
  static const nlohmann::json kNull;
  // Walks the document in place, so the contract must be read before the release is moved into the
  // slot. kNull is static so that the pointer can outlive the loop.
  const nlohmann::json* level = &release->document;
  for (const std::string& key :
       {std::string("platforms"), release->target, std::string("brivane")}) {
    if (!level->is_object()) {
      level = &kNull;
      break;
    }
    auto it = level->find(key);
    level = it == level->end() ? &kNull : &*it;
  }
  TRY_ASSIGN(auto contract, read_release_contract(*level));
  // A failure here leaves the slot empty, so a release that does not fit this build cannot be
  // downloaded.
  TRY(validate_release_contract(identity, channel, release->version, contract,
                                platform::file_name_limit(updates_folder(state))));
  // Copied while release and contract are still whole; both are moved from below.
  status.version = release->version;
  status.notes = release->notes;
  status.size = update_download_size(identity, contract);
  status.stage = std::string(update_stage::kAvailable);
  status.message = std::string(kUpdateAvailable);
  TRY_ASSIGN(auto pending, lock_state(state.update_state.pending_update));
  *pending = PendingUpdate{std::move(*release), std::move(contract), identity};
  return {};
}

}  // namespace

Result<UpdateStatus> check_update(AppState& state, EventSink& events, const std::string& channel,
                                  const UpdateSeams& seams) {
  if (seams.package_name()) return fail(validation_error(kStoreManagedRefusal));
  UpdateState& slots = state.update_state;
  if (!take_flag(slots.update_busy)) return fail(validation_error(kUpdateOperationRunning));
  // Made after take_flag() succeeded, so a call refused above leaves the running operation's flag
  // alone.
  FlagHold busy(slots.update_busy);

  if (channel != "beta" && channel != "stable")
    return fail(validation_error(kUnknownUpdateChannel));
  const UpdateBuildIdentity identity = seams.identity;
  if (!is_configured(identity)) return fail(validation_error(kUpdatesNotConfigured));
  {
    // A new check would replace the pending update that describes the files already downloaded.
    TRY_ASSIGN(auto downloaded, lock_state(slots.downloaded_update));
    if (downloaded->has_value()) return fail(validation_error(kDiscardBeforeChangingChannels));
  }

  FeedRequest request;
  request.endpoint = update_endpoint(identity.feed_url, channel);
  request.target = update_target(identity);
  request.current_version = std::string(kAppVersion);
  request.extra_ca_file = seams.extra_ca_file;
  request.stop = state.closing;
  UpdateStatus status = checking_status(channel, request.target);
  set_update_status(state, events, status);

  // The lambda catches what TRY returns: a failure in any step ends up in outcome and is published
  // as "error" instead of leaving check_update() at once.
  Status outcome = [&]() -> Status {
    TRY_ASSIGN(auto release, fetch_update_feed(request));
    // Sent before the answer is judged, so a check that finds nothing newer, or a contract that is
    // refused, counts too.
    send_update_check_count(state, identity, channel, seams);
    TRY(take_outcome(state, identity, channel, std::move(release), status));
    // Comes last, so a failed fetch or a refused contract leaves the remembered channel as it was.
    return platform::replace_file(state.paths.data_dir / "update-channel.json", channel);
  }();
  if (!outcome) {
    status.stage = std::string(update_stage::kError);
    // The text is made before the error is moved out in the return below.
    status.message = format_app_error(outcome.error());
    set_update_status(state, events, status);
    return fail(std::move(outcome.error()));
  }
  set_update_status(state, events, status);
  return status;
}

void send_update_check_count(AppState& state, const UpdateBuildIdentity& identity,
                             const std::string& channel, const UpdateSeams& seams) {
  {
    // The lock lasts for this block alone. If it cannot be had, the user's choice is unknown and
    // nothing is sent.
    auto settings = lock_state(state.settings);
    if (!settings || !(*settings)->anonymous_update_count) return;
  }
  if (seams.package_name()) return;
  auto address =
      update_count_address(identity.count_url, kAppVersion, update_target(identity), channel);
  if (!address) return;
  // Counted from here until the task goes, whether it ran or not, so the close can wait for it.
  struct InFlight {
    std::shared_ptr<DetachedRequests> requests;
    explicit InFlight(std::shared_ptr<DetachedRequests> r) : requests(std::move(r)) {
      requests->begin();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { requests->end(); }
  };
  // Shared, so copies of the task still stand for one begin() and one end(); the last copy to go
  // calls end().
  auto in_flight = std::make_shared<InFlight>(state.detached_requests);
  // Everything is captured by value or shared pointer, because the task can outlive this call and
  // the caller's arguments.
  auto task = [address = std::move(*address), ca = seams.extra_ca_file, stop = state.closing,
               in_flight = std::move(in_flight)] { send_update_count_request(address, ca, stop); };
  if (seams.start_detached) {
    seams.start_detached(std::move(task));
    return;
  }
  // If the thread cannot start, the task is destroyed with its InFlight, so end() still runs and a
  // close does not wait for it.
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the count is simply not sent.
  }
}

}  // namespace brivane
