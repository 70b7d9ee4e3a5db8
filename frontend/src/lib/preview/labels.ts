// Texts of the preview stage that depend on the engine's progress.

const PROBE_STAGES: Record<string, string> = {
  opening: "Opening file",
  decoding_video: "Reading the first video frame",
  decoding_image: "Reading image pixels",
  converting_hdr: "Converting HDR to an SDR preview",
  preparing_preview: "Creating preview",
};

export function probeStageText(stage: string | undefined): string {
  return stage && Object.prototype.hasOwnProperty.call(PROBE_STAGES, stage) ? PROBE_STAGES[stage] : "Waiting for the preview engine";
}

/** Whole seconds since `startedAt` (epoch milliseconds), never below 0. */
export function elapsedSeconds(startedAt: number, now: number): number {
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

export const SLOW_FILE_SECONDS = 15;

/** The activity badge: "{model} · {rest}{hdr}", with `frameIndex` -1 when no frame is known. */
export function activityBadgeText(model: string, label: string, frameIndex: number, hdr: boolean): string {
  const frame = frameIndex >= 0 ? `Frame ${frameIndex + 1}` : "";
  let rest: string;
  if (label && frame) rest = `${label} · ${frame}`;
  else if (label) rest = label;
  else if (frame) rest = `${frame} · live tiles`;
  else rest = "Preparing model output…";
  return `${model} · ${rest}${hdr ? " · SDR display preview" : ""}`;
}

/** The editing line under the badge: "{detail} · {percent}%". */
export function editingProgressText(detail: string, progress: number): string {
  const percent = Number.isFinite(progress) ? Math.round(progress) : 0;
  return `${detail || "Starting…"} · ${percent}%`;
}
