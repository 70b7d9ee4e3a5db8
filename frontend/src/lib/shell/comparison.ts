// What the preview stage is fed from the snapshot: which enhanced image to compare with, the
// key of the automatic image comparison, the finished video to play, and the model's name.
import type { AppSnapshot, Job, MediaItem } from "../records/records";

const firstCompleted = (jobs: Job[], mediaId: string) =>
  jobs.find((job) => job.media_id === mediaId && job.status === "completed" && job.output_path !== "");

/** The data URL of the enhanced image of the selected item, or empty. */
export function chooseResultPreview(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string): string {
  if (!selected || selected.id === activeMediaId) return "";
  const { runtime, jobs } = snapshot;
  const done = firstCompleted(jobs, selected.id);
  if (done && runtime.comparison_media_id === selected.id && runtime.comparison_output_path === done.output_path) {
    return runtime.comparison_preview_data_url ?? "";
  }
  if (!runtime.result_preview_data_url || runtime.active_job_id !== "") return "";
  const last = jobs.find((job) => job.status === "completed" && job.output_path === runtime.last_output_path);
  return last?.media_id === selected.id ? runtime.result_preview_data_url : "";
}

/** "{media id}:{output path}" while the selected image has a result to compare with; else empty. */
export function imageComparisonKey(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string): string {
  if (!selected || selected.kind !== "image" || selected.id === activeMediaId) return "";
  if (snapshot.runtime.worker !== "ready") return "";
  const done = firstCompleted(snapshot.jobs, selected.id);
  return done ? `${selected.id}:${done.output_path}` : "";
}

/** The finished output of the selected video, while it is not the one being processed. */
export function completedVideoOutput(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string): string {
  if (!selected || selected.kind !== "video" || selected.id === activeMediaId) return "";
  return firstCompleted(snapshot.jobs, selected.id)?.output_path ?? "";
}

/** The name of the model doing the work, for the stage's activity badge. */
export function activityModelLabel(snapshot: AppSnapshot): string {
  const settings = snapshot.settings;
  if (settings.task === "edit") {
    return snapshot.edit.models.find((model) => model.model_id === settings.edit_model_id)?.name || "Editing model";
  }
  if (settings.task === "video" && settings.selected_video_model_id !== "frame_by_frame") {
    const model = snapshot.catalog.video_models.find((m) => m.model_id === settings.selected_video_model_id);
    return model?.name || "Video model";
  }
  return snapshot.catalog.models.find((model) => model.model_id === settings.selected_model_id)?.name || "Model";
}
