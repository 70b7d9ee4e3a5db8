// Jobs that ended without an outcome message of their own: an engine that stopped in the middle
// of a job, or a program that closed during one, leaves the job "interrupted" with the reason as
// its error. The page shows such a job as it shows a failed one.
import { IN_FLIGHT_STATUSES, type AppSnapshot, type Job } from "../records/records";

const UNKNOWN_ERROR = "Unknown worker error.";

/**
 * Each item whose newest job failed or was interrupted, by media id, with that job. An item
 * whose newest job is still in flight, or ended otherwise, has none.
 */
export function failedJobsByMedia(jobs: Job[]): Map<string, Job> {
  const newest = new Map<string, Job>();
  // The list is newest first.
  for (const job of jobs) if (!newest.has(job.media_id)) newest.set(job.media_id, job);
  for (const [id, job] of newest) if (job.status !== "failed" && job.status !== "interrupted") newest.delete(id);
  return newest;
}

/** What a failed job's row says of it: its error, or the reducer's default for none. */
export function failureText(job: Job): string {
  return job.error || UNKNOWN_ERROR;
}

/**
 * A new engine reads "Ready" once it is up, so an interrupted job would leave no trace in the
 * status. While nothing runs and the newest job is an interrupted one, the status reads as after
 * a failed job: "Could not finish" with the job's reason, until other work or news replaces the
 * "Ready". Null: the runtime's own status stands.
 */
export function interruptionStatus(snapshot: AppSnapshot): { title: string; detail: string } | null {
  const { runtime, jobs } = snapshot;
  const newest = jobs[0];
  if (runtime.active_job_id !== "" || runtime.status_title !== "Ready" || newest?.status !== "interrupted") return null;
  return { title: "Could not finish", detail: failureText(newest) };
}

/**
 * Whether the job that was active in the copy has ended in the fresh snapshot: when its engine
 * stopped, no outcome message came to clear its live preview.
 */
export function activeJobEnded(current: AppSnapshot, fresh: AppSnapshot): boolean {
  const id = current.runtime.active_job_id;
  if (id === "" || fresh.runtime.active_job_id === id) return false;
  return fresh.jobs.some((job) => job.id === id && !IN_FLIGHT_STATUSES.includes(job.status));
}
