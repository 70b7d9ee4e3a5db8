#include "queue/queue_runner.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace brivane {

namespace {

// A row change the store refused (a full disk) is kept by the store and written once it takes
// writes again, which the engine client's supervisor tries every little while.
void note_kept(AppState& state, const Status& stored) {
  if (!stored) state.engine_handles.store_refused = true;
}

// The oldest queued job with its request read, or none. A request that cannot be read would
// be picked first on every later call and hold up every job behind it, so its job ends failed
// here and the next one is looked at.
Result<std::optional<std::pair<std::string, nlohmann::json>>> next_readable_job(AppState& state,
                                                                                AppHandle& app) {
  using Found = std::optional<std::pair<std::string, nlohmann::json>>;
  for (;;) {
    std::optional<std::pair<std::string, std::string>> queued;
    {
      TRY_ASSIGN(auto db, lock_state(state.database));
      TRY_ASSIGN(queued, zudu_queued_job(*db));
    }
    if (!queued) return Found{};
    auto request = json::parse(queued->second);
    if (request) return Found(std::pair(std::move(queued->first), std::move(*request)));
    {
      TRY_ASSIGN(auto db, lock_state(state.database));
      note_kept(state,
                store_job_outcome(*db, ended_without_output(queued->first, JobStatus::Failed,
                                                            format_app_error(request.error()))));
    }
    (void)state.engine_link->withdraw_jobs({queued->first});
    emit_state_changed(app);
  }
}

Result<bool> engine_ready(AppState& state) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  return runtime->worker == "ready";
}

}  // namespace

Status store_kept_outcomes(AppState& state) {
  TRY_ASSIGN(auto db, lock_state(state.database));
  return store_kept_changes(*db);
}

void store_kept_changes_at_close(AppState& state) {
  auto db = lock_state(state.database);
  if (!db) return;
  Status stored = store_kept_changes(**db);
  if (stored) return;
  const auto& lost = (*db)->kept().changes();
  std::fprintf(stderr, "%zu %s of the job list could not be saved before the close: %s\n",
               lost.size(), lost.size() == 1 ? "change" : "changes",
               format_app_error(stored.error()).c_str());
  for (const RowChange& change : lost)
    std::fprintf(stderr, "Not saved: %s\n", describe_change(change).c_str());
}

Status run_zudu_job(AppState& state, AppHandle& app) {
  // Outcomes the store refused before are stored now if it takes them; one still refused stays
  // kept and does not hold up the queue.
  (void)store_kept_outcomes(state);
  {
    // The record, not the status the page shows, says whether the engine holds work. Only this
    // runner and the benchmark start fill it, both under the lock the caller holds, so it
    // cannot be filled between this look and the preparation below.
    TRY_ASSIGN(auto record, lock_state(state.engine_handles.active_job));
    if (!record->job_id.empty()) return {};
  }
  std::string job_id;
  nlohmann::json request;
  EngineLink& link = *state.engine_link;
  // A job whose own folder cannot be used ends failed, so that the jobs behind it still run.
  for (;;) {
    TRY_ASSIGN(auto next, next_readable_job(state, app));
    if (!next) return {};
    job_id = std::move(next->first);
    request = std::move(next->second);
    TRY_ASSIGN(bool ready, engine_ready(state));
    if (!ready) return {};
    TRY_ASSIGN(auto fault, link.prepare_job_scratch(job_id, request));
    if (!fault) break;
    TRY(link.finish_active_job());
    {
      TRY_ASSIGN(auto db, lock_state(state.database));
      note_kept(state, store_job_outcome(
                           *db, ended_without_output(job_id, JobStatus::Failed, fault->text)));
    }
    (void)link.withdraw_jobs({job_id});
    emit_state_changed(app);
  }
  bool engine_left = false;
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    engine_left = runtime->worker != "ready";
    if (!engine_left) {
      runtime->active_job_id = job_id;
      runtime->status_title = "Queued";
      runtime->status_detail = "Sending the next item to the inference engine.";
      runtime->progress = 0.0;
      runtime->result_preview_data_url.clear();
    }
  }
  if (engine_left) {
    // The engine stopped while the scratch folder was made: the job stays queued for the next
    // ready engine, and the record is cleared, since a record that names it would keep this
    // runner from ever handing it over.
    (void)link.finish_active_job();
    return {};
  }
  Status marked = [&]() -> Status {
    TRY_ASSIGN(auto db, lock_state(state.database));
    return write_row_change_now(*db, JobStatusChange{job_id, JobStatus::Starting});
  }();
  if (!marked) {
    // A store that refuses the write (a full disk): the job stays queued and the engine holds
    // nothing, as if the job had not been picked; its folder goes with the record.
    (void)link.finish_active_job();
    if (auto runtime = lock_state(state.runtime); runtime && (*runtime)->active_job_id == job_id)
      (*runtime)->active_job_id.clear();
    return marked;
  }

  Status sent = link.send(request);
  if (sent) {
    emit_state_changed(app);
    return {};
  }
  // The record is cleared either way; a folder that cannot be removed is given up, and the
  // job's own failure is what the row shows.
  (void)link.finish_active_job();
  // An engine that ended between the look above and the send (it stopped on another file's
  // probe, say) never had the job: it stays queued for the next ready engine.
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    engine_left = runtime->worker != "ready";
    if (engine_left && runtime->active_job_id == job_id) runtime->active_job_id.clear();
  }
  if (engine_left) {
    TRY_ASSIGN(auto db, lock_state(state.database));
    // Refused (a full disk), it goes back to the queue once the store takes writes.
    if (!requeue_unstarted_job(*db, job_id))
      note_kept(state, store_row_change(*db, JobStatusChange{job_id, JobStatus::Queued}));
    return {};
  }
  {
    TRY_ASSIGN(auto db, lock_state(state.database));
    note_kept(state, store_job_outcome(*db, ended_without_output(job_id, JobStatus::Failed,
                                                                 format_app_error(sent.error()))));
  }
  (void)link.withdraw_jobs({job_id});
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    runtime->active_job_id.clear();
  }
  return sent;
}

Status cancel_jobs(AppState& state, AppHandle& app) {
  TRY_ASSIGN(auto runner, lock_state(state.queue_runner_lock));
  EngineLink& link = *state.engine_link;
  std::string unsent;
  bool benchmark = false;
  {
    TRY_ASSIGN(auto active_job, lock_state(state.engine_handles.active_job));
    // The job the engine holds, whatever the status shows: only that one can be stopped, and
    // marking any other row cancelling would leave it so for good.
    const std::string current = active_job->job_id;
    std::vector<std::string> queued;
    {
      TRY_ASSIGN(auto db, lock_state(state.database));
      // Changes the store refused before go first, so that a job the engine finished keeps what
      // it became; then every row that shows work the engine does not hold ends here, since
      // nothing else would end it. What the store refuses now is kept: the cancel still happens.
      (void)store_kept_changes(*db);
      TRY_ASSIGN(queued, queued_job_ids(*db));
      note_kept(state, store_cancels(*db, current));
    }
    // Never to be sent, they no longer hold the engine's other requests back.
    (void)link.withdraw_jobs(queued);
    if (current.empty()) {
      // A queue paused by a refused write is gone now: the status says so as it does for work
      // cancelled before it was sent, rather than naming a pause with nothing behind it.
      if (auto runtime = lock_state(state.runtime);
          runtime && (*runtime)->status_title == kQueuePausedTitle) {
        (*runtime)->progress = 0.0;
        (*runtime)->estimated_remaining_seconds = 0.0;
        (*runtime)->status_title = "Cancelled";
        (*runtime)->status_detail = "Cancelled before starting.";
      }
      emit_state_changed(app);
      return {};
    }
    if (link.withdraw_jobs({current})) {
      // Its request was still waiting its turn: the engine never saw the job, so a cancel sent
      // now would reach it first. It ends here as a queued job's does.
      unsent = current;
      benchmark = active_job->benchmark;
      TRY_ASSIGN(auto db, lock_state(state.database));
      note_kept(state, store_unsent_cancel(*db, current));
    } else {
      // The engine client stops an engine that leaves a cancel unanswered too long, measured
      // from the first request: asking again must not restart that wait.
      if (!active_job->cancel_requested_at)
        active_job->cancel_requested_at = std::chrono::steady_clock::now();
      {
        TRY_ASSIGN(auto db, lock_state(state.database));
        note_kept(state, store_row_change(*db, JobStatusChange{current, JobStatus::Cancelling}));
      }
      {
        TRY_ASSIGN(auto runtime, lock_state(state.runtime));
        runtime->status_title = "Cancelling";
        runtime->status_detail =
            "Stopping at the next model step. A stalled engine will restart automatically.";
      }
      TRY(link.send({{"data", {{"job_id", current}}}, {"type", "cancel_request"}}));
      emit_state_changed(app);
      return {};
    }
  }
  // Its scratch folder goes and the record is cleared, so the queue moves on; a folder that
  // cannot be removed stays noted for the next start.
  (void)link.finish_active_job();
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (runtime->active_job_id == unsent) {
      runtime->active_job_id.clear();
      runtime->progress = 0.0;
      runtime->estimated_remaining_seconds = 0.0;
      runtime->status_title = benchmark ? "Benchmark cancelled" : "Cancelled";
      runtime->status_detail =
          benchmark ? "No partial benchmark result was stored." : "Cancelled before starting.";
    }
  }
  emit_state_changed(app);
  return run_zudu_job(state, app);
}

}  // namespace brivane
