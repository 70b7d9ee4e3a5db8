// Which catalog model serves a task: candidates, fit, the Quick and Best rankings, pins, the
// fix model, the ordered plan and what of it must be downloaded, the device fit and the queue
// estimate. Pure functions over the snapshot copy; nothing here calls a command.
import { formatBytes, formatDuration } from "../format/format";
import type {
  AppSnapshot,
  CatalogModel,
  DeviceInfo,
  EditModel,
  Job,
  UiSettings,
  VideoModel,
} from "../records/records";

export const CUSTOM_MODEL = "__custom__";
export const FRAME_BY_FRAME = "frame_by_frame";
const GIB = 1_073_741_824;
const MB = 1_048_576;

export type Quality = "quick" | "best" | "custom" | "";
export type DeviceFit = "runs" | "heavy" | "too_heavy" | "unknown";

export const DEVICE_FIT_TEXT: Record<DeviceFit, string> = {
  runs: "Runs well here",
  heavy: "Heavy here · safe-memory mode",
  too_heavy: "Too heavy for this device",
  unknown: "",
};

export interface PlanStage {
  kind: "deblock" | "restore" | "upscale" | "video" | "face_restore" | "edit";
  label: string;
  model?: CatalogModel;
  videoModel?: VideoModel;
  editModel?: EditModel;
  custom?: string;
  installed: boolean;
  canDownload: boolean;
  needsFile: boolean;
  sizeBytes: number;
}

export interface PlanDownload {
  stages: PlanStage[];
  bytes: number;
}

export interface QueueEstimate {
  currentSeconds: number | null;
  zuduName: string;
  zuduSeconds: number | null;
  queueSeconds: number | null;
  knownSeconds: number;
  unknownItems: number;
  itemCount: number;
}

export interface PlanOptions {
  faceModel: CatalogModel | null;
  faceEnabled: boolean;
  usingTemporalVideo: boolean;
  selectedVideoModel: VideoModel | null;
  editModel: EditModel | null;
}

const usable = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;
const purposes = (model: CatalogModel) => model.purposes ?? [];
const num = (value: number | undefined) => value ?? 0;

export function isFaceModel(model: CatalogModel): boolean {
  return purposes(model).includes("face");
}

export function modelCandidates(snapshot: AppSnapshot, task: string): CatalogModel[] {
  const models = snapshot.catalog.models;
  if (task === "upscale" || task === "video") return models.filter((m) => num(m.native_scale) > 1 && !isFaceModel(m));
  if (task === "denoise") return models.filter((m) => m.native_scale === 1);
  return [];
}

export function modelFixes(model: CatalogModel): string[] {
  if (model.fixes && model.fixes.length > 0) return model.fixes;
  if (model.native_scale !== 1 || isFaceModel(model)) return [];
  const p = purposes(model);
  const fixes: string[] = [];
  if (p.includes("denoise")) fixes.push("noise");
  if (p.includes("deblur")) fixes.push("blur");
  if (p.includes("restoration") && fixes.length === 0) fixes.push("jpeg");
  return fixes;
}

export function isPresetEligible(model: CatalogModel): boolean {
  return model.commercial_use_allowed === true;
}

export function contentFit(model: CatalogModel, content: string): number {
  const p = purposes(model);
  if (content === "illustration") {
    if (p.includes("illustration") || p.includes("anime")) return 2;
    return p.includes("general") ? 1 : 0;
  }
  if (p.includes("photo")) return 2;
  return p.includes("general") ? 1 : 0;
}

// By code units, so the order is the same on every machine.
const byId = (a: CatalogModel, b: CatalogModel) => (a.model_id < b.model_id ? -1 : a.model_id > b.model_id ? 1 : 0);

export function rankModels(models: CatalogModel[], quality: string): CatalogModel[] {
  const quick = (a: CatalogModel, b: CatalogModel) =>
    num(b.speed_tier) - num(a.speed_tier) ||
    num(b.speed_factor) - num(a.speed_factor) ||
    num(a.memory_factor) - num(b.memory_factor) ||
    num(a.size_bytes) - num(b.size_bytes) ||
    byId(a, b);
  const best = (a: CatalogModel, b: CatalogModel) =>
    num(b.quality_tier) - num(a.quality_tier) ||
    num(b.size_bytes) - num(a.size_bytes) ||
    num(b.speed_tier) - num(a.speed_tier) ||
    byId(a, b);
  return [...models].sort(quality === "quick" ? quick : best);
}

export function presetPinKey(task: string, content: string, quality: string): string {
  return `${task}/${content}/${quality}`;
}

export function presetModel(
  snapshot: AppSnapshot,
  task: string,
  quality: string,
  content = "photo",
  pins: Record<string, string> | null = null,
): CatalogModel | null {
  const candidates = modelCandidates(snapshot, task);
  const pinned = pins?.[presetPinKey(task, content, quality)];
  if (pinned) {
    const hit = candidates.find((m) => m.model_id === pinned);
    if (hit) return hit;
  }
  const eligible = candidates.filter((m) => isPresetEligible(m) && (task === "denoise" || contentFit(m, content) > 0));
  const ranked = rankModels(eligible, quality);
  if (task === "denoise") return ranked[0] ?? null;
  // Array sort is stable: the ranking orders the models within one fit level.
  return ranked.sort((a, b) => contentFit(b, content) - contentFit(a, content))[0] ?? null;
}

export function fixModel(snapshot: AppSnapshot, fix: string, quality: string): CatalogModel | null {
  const models = snapshot.catalog.models.filter(
    (m) => m.native_scale === 1 && !isFaceModel(m) && modelFixes(m).includes(fix) && isPresetEligible(m),
  );
  return rankModels(models, quality)[0] ?? null;
}

export function deviceFit(model: CatalogModel, device: DeviceInfo | null | undefined): DeviceFit {
  if (!device || !usable(device.total_memory) || !usable(model.vram_estimate_mb)) return "unknown";
  const need = model.vram_estimate_mb * MB;
  if (need > device.total_memory) return "too_heavy";
  if (need > (device.total_memory * 2) / 3) return "heavy";
  return "runs";
}

export function modelDisplayName(model: CatalogModel): string {
  if (model.display_name) return model.display_name;
  const name = model.name.split(" — ")[0];
  return name.replace(" 4x ", " ×4 ").replace(" 2x ", " ×2 ").replace(" 1x ", " ×1 ");
}

export function catalogModel(snapshot: AppSnapshot, id: string): CatalogModel | null {
  return snapshot.catalog.models.find((m) => m.model_id === id) ?? null;
}

export function videoModel(snapshot: AppSnapshot, id: string): VideoModel | null {
  return snapshot.catalog.video_models.find((m) => m.model_id === id) ?? null;
}

/** The face companion of a model: the face model whose id is its pair_with. */
export function faceCompanion(snapshot: AppSnapshot, model: CatalogModel | null): CatalogModel | null {
  if (!model?.pair_with) return null;
  return snapshot.catalog.models.find((m) => isFaceModel(m) && m.model_id === model.pair_with) ?? null;
}

export function engineHas(snapshot: AppSnapshot, feature: string): boolean {
  return snapshot.engine?.features?.includes(feature) ?? false;
}

function modelStage(
  kind: PlanStage["kind"],
  label: string,
  holder: { model?: CatalogModel; videoModel?: VideoModel; editModel?: EditModel },
): PlanStage {
  const record = holder.model ?? holder.videoModel ?? holder.editModel!;
  const installed = record.installed === true;
  const automated = record.automated_download_allowed === true;
  const size = holder.model ? num(holder.model.size_bytes) : num(record.total_size_bytes as number | undefined);
  return {
    kind,
    label,
    ...holder,
    installed,
    canDownload: !installed && automated,
    needsFile: !installed && !automated,
    sizeBytes: installed ? 0 : size,
  };
}

export function planStages(snapshot: AppSnapshot, settings: UiSettings, options: PlanOptions): PlanStage[] {
  const task = settings.task;
  if (task === "edit") return options.editModel ? [modelStage("edit", "Edit", { editModel: options.editModel })] : [];
  const stages: PlanStage[] = [];
  if (task === "upscale" && settings.preprocess_model_id) {
    const pre = catalogModel(snapshot, settings.preprocess_model_id);
    if (pre) {
      const deblock = pre.stage === "deblock" || modelFixes(pre).includes("jpeg");
      stages.push(modelStage(deblock ? "deblock" : "restore", deblock ? "Fix JPEG" : "Fix first", { model: pre }));
    }
  }
  const kind = task === "denoise" ? "restore" : "upscale";
  const label = task === "denoise" ? "Restore" : `Upscale ×${settings.output_scale}`;
  if (options.usingTemporalVideo && options.selectedVideoModel) {
    stages.push(modelStage("video", "Video", { videoModel: options.selectedVideoModel }));
  } else if (settings.selected_model_id === CUSTOM_MODEL) {
    const path = settings.custom_model_path ?? "";
    stages.push({
      kind,
      label,
      custom: path,
      installed: path !== "",
      canDownload: false,
      needsFile: path === "",
      sizeBytes: 0,
    });
  } else {
    const main = catalogModel(snapshot, settings.selected_model_id);
    if (main) stages.push(modelStage(kind, label, { model: main }));
  }
  if (options.faceEnabled && options.faceModel && task !== "denoise") {
    stages.push(modelStage("face_restore", "Faces", { model: options.faceModel }));
  }
  return stages;
}

export function planDownload(stages: PlanStage[]): PlanDownload {
  const downloadable = stages.filter((stage) => stage.canDownload);
  return { stages: downloadable, bytes: downloadable.reduce((sum, stage) => sum + stage.sizeBytes, 0) };
}

/** The model record of a stage: image, video or editing model. */
export function stageRecord(stage: PlanStage): CatalogModel | VideoModel | EditModel | null {
  return stage.model ?? stage.videoModel ?? stage.editModel ?? null;
}

export function usingTemporalVideo(settings: UiSettings): boolean {
  return settings.task === "video" && settings.selected_video_model_id !== FRAME_BY_FRAME;
}

export function effectiveQuality(snapshot: AppSnapshot, settings: UiSettings): Quality {
  if (settings.quality) return settings.quality as Quality;
  if (
    usingTemporalVideo(settings) ||
    settings.selected_model_id === CUSTOM_MODEL ||
    settings.preprocess_model_id ||
    settings.enable_face_model
  ) {
    return "custom";
  }
  const { task, content, preset_pins: pins } = settings;
  if (presetModel(snapshot, task, "best", content, pins)?.model_id === settings.selected_model_id) return "best";
  if (presetModel(snapshot, task, "quick", content, pins)?.model_id === settings.selected_model_id) return "quick";
  return "custom";
}

/**
 * The settings change that applies a preset, or null when none applies (no task, or Edit).
 * The caller hands it to updateSettings, so it is dropped while the settings are locked.
 */
export function presetChange(
  snapshot: AppSnapshot,
  settings: UiSettings,
  changes: Partial<UiSettings>,
  keepVideoEngine = false,
): Partial<UiSettings> | null {
  const merged: UiSettings = { ...settings, ...changes };
  const task = merged.task;
  if (!task || task === "edit") return null;
  const ranking = merged.quality === "quick" || merged.quality === "best" ? merged.quality : "best";
  const fixes = merged.fixes ?? [];
  const fix = fixes.find((f) => f !== "faces") ?? "";
  const faces = fixes.includes("faces");
  const custom = merged.quality === "custom";
  const change: Partial<UiSettings> = {
    quality: merged.quality || ranking,
    content: merged.content,
    fixes: merged.fixes,
  };
  if (task === "denoise") {
    const model = (fix ? fixModel(snapshot, fix, ranking) : null) ?? presetModel(snapshot, "denoise", ranking);
    if (!custom && model) {
      change.selected_model_id = model.model_id;
      change.halo = model.recommended_halo;
    }
    change.preprocess_model_id = "";
    change.output_scale = 1;
    change.enable_face_model = false;
    return change;
  }
  const model = custom ? null : presetModel(snapshot, task, ranking, merged.content, merged.preset_pins);
  if (model) {
    change.selected_model_id = model.model_id;
    if (!keepVideoEngine) change.selected_video_model_id = FRAME_BY_FRAME;
    change.output_scale = model.native_scale;
    change.halo = model.recommended_halo;
    change.safe_memory = ranking === "best" ? merged.safe_memory : false;
  }
  change.preprocess_model_id = task === "upscale" && fix ? (fixModel(snapshot, fix, ranking)?.model_id ?? "") : "";
  const chosen = model ?? catalogModel(snapshot, merged.selected_model_id);
  change.enable_face_model = faces && faceCompanion(snapshot, chosen) !== null && engineHas(snapshot, "face_aware");
  return change;
}

export function presetCaption(task: string, quality: "quick" | "best"): string {
  const quick = quality === "quick";
  if (task === "denoise") return quick ? "Fast clean-up" : "Most careful, slower";
  if (task === "video") return quick ? "Fast, frame by frame" : "More detail, slower";
  return quick ? "Fast, clean result" : "Finest detail, slower";
}

export function presetDownloadText(quality: "quick" | "best", snapshot: AppSnapshot, settings: UiSettings): string {
  const task = settings.task;
  if (!task || task === "edit") return "";
  const fix = (settings.fixes ?? []).find((f) => f !== "faces") ?? "";
  const counted: (CatalogModel | null)[] = [];
  if (task === "denoise") {
    counted.push((fix ? fixModel(snapshot, fix, quality) : null) ?? presetModel(snapshot, "denoise", quality));
  } else {
    counted.push(presetModel(snapshot, task, quality, settings.content, settings.preset_pins));
    if (task === "upscale" && fix) counted.push(fixModel(snapshot, fix, quality));
  }
  const bytes = counted.reduce((sum, m) => sum + (m && !m.installed ? num(m.size_bytes) : 0), 0);
  return bytes > 0 ? `${formatBytes(bytes)} download` : "";
}

export function queueEstimate(snapshot: AppSnapshot): QueueEstimate | null {
  const { runtime, jobs } = snapshot;
  const active = jobs.find((job) => job.id === runtime.active_job_id);
  if (!active || ["cancelling", "cancelled", "failed", "interrupted"].includes(active.status)) return null;
  if (runtime.status_title === "Cancelling") return null;
  const queued = jobs.filter((job) => job.status === "queued").reverse();
  if (queued.length === 0) return null;
  const rates = new Map<string, number>();
  for (const job of jobs) {
    if (job.status !== "completed" || !job.work_key || rates.has(job.work_key)) continue;
    if (usable(job.work_units) && usable(job.elapsed_seconds)) rates.set(job.work_key, job.elapsed_seconds / job.work_units);
  }
  const remaining = runtime.estimated_remaining_seconds;
  const fraction = runtime.progress / 100;
  if (active.work_key && usable(active.work_units) && usable(remaining) && fraction > 0 && fraction < 1) {
    rates.set(active.work_key, remaining / (1 - fraction) / active.work_units);
  }
  const estimate = (job: Job): number | null => {
    const rate = rates.get(job.work_key);
    return rate !== undefined && usable(rate) && usable(job.work_units) ? rate * job.work_units : null;
  };
  let currentSeconds: number | null;
  if (usable(remaining)) currentSeconds = remaining;
  else {
    const own = estimate(active);
    currentSeconds = own === null ? null : Math.max(0, own - (runtime.elapsed_seconds || 0));
  }
  const estimates = queued.map(estimate);
  const unknownItems = estimates.filter((e) => e === null).length + (currentSeconds === null ? 1 : 0);
  const knownSeconds = (currentSeconds ?? 0) + estimates.reduce<number>((sum, e) => sum + (e ?? 0), 0);
  return {
    currentSeconds,
    zuduName: queued[0].media_name,
    zuduSeconds: estimates[0],
    queueSeconds: unknownItems === 0 ? knownSeconds : null,
    knownSeconds,
    unknownItems,
    itemCount: queued.length + 1,
  };
}

export const QUEUE_ESTIMATE_HINT =
  "Approximate timings from measured jobs with the same model and settings. Model loading and export can change the estimate.";

/** The status bar's two pieces of a present estimate. */
export function queueEstimateTexts(estimate: QueueEstimate): [string, string] {
  const about = (seconds: number) => `≈ ${formatDuration(seconds)}`;
  const current = estimate.currentSeconds === null ? "measuring…" : about(estimate.currentSeconds);
  const n = estimate.unknownItems;
  const whole =
    estimate.queueSeconds === null ? `measuring ${n} item${n === 1 ? "" : "s"}…` : about(estimate.queueSeconds);
  const next = estimate.zuduSeconds === null ? "time not yet measured" : about(estimate.zuduSeconds);
  return [`Current item: ${current} · Whole queue: ${whole}`, `Zudu: ${estimate.zuduName} · ${next}`];
}

export { GIB };
