// Everything the inspector and the status bar show, derived from the snapshot copy and the
// page-only state in one pure function, so each change recomputes all of it.
import type { AppSnapshot, CatalogModel, DeviceInfo, EditModel, MediaItem, UiSettings, VideoModel } from "../records/records";
import { IN_FLIGHT_STATUSES, queueRunning } from "../records/records";
import { formatBytes } from "../format/format";
import {
  CUSTOM_MODEL,
  FRAME_BY_FRAME,
  catalogModel,
  effectiveQuality,
  engineHas,
  faceCompanion,
  isFaceModel,
  modelCandidates,
  planDownload,
  planStages,
  presetModel,
  stageRecord,
  usingTemporalVideo,
  videoModel,
  type PlanDownload,
  type PlanStage,
  type Quality,
} from "./planning";
import { editBlockedText, editDevice, editModelOf, editOutputSize, editReady, editSize } from "./editing";

export interface PageState {
  booting: boolean;
  starting: boolean;
  cancelInFlight: boolean;
  planDownloadRunning: boolean;
  termsAccepted: boolean;
  prompt: string;
  runtimePath: string;
}

export const idlePage: PageState = {
  booting: false,
  starting: false,
  cancelInFlight: false,
  planDownloadRunning: false,
  termsAccepted: false,
  prompt: "",
  runtimePath: "",
};

export type WorkButtons =
  | { kind: "queue"; showAdd: boolean; addLabel: string; canAdd: boolean; cancelLabel: string; cancelling: boolean }
  | { kind: "plan-download"; label: string }
  | { kind: "download-then-start"; label: string }
  | { kind: "start"; label: string; enabled: boolean };

export interface InspectorView {
  settings: UiSettings;
  task: string;
  selected: MediaItem | null;
  locked: boolean;
  candidates: CatalogModel[];
  selectedModel: CatalogModel | null;
  selectedVideoModel: VideoModel | null;
  faceCompanion: CatalogModel | null;
  preModel: CatalogModel | null;
  faceEnabled: boolean;
  temporal: boolean;
  temporalProblem: string;
  hdrPossible: boolean;
  hdrRequested: boolean;
  hdrOk: boolean;
  pickle: boolean;
  modelReady: boolean;
  faceOk: boolean;
  preOk: boolean;
  plan: PlanStage[];
  planDownload: PlanDownload;
  quality: Quality;
  quickModel: CatalogModel | null;
  bestModel: CatalogModel | null;
  outputSizeText: string;
  editModel: EditModel | null;
  editDevice: DeviceInfo | null;
  editBlocked: string;
  device: DeviceInfo | null;
  itemsToProcess: MediaItem[];
  /** Nothing is left to process because what would be is in the queue already. */
  allInQueue: boolean;
  readyToStart: boolean;
  canStartNow: boolean;
  canAddToQueue: boolean;
  multiItemBatch: boolean;
  canDownloadThenStart: boolean;
  verb: string;
}

export function selectedMedia(snapshot: AppSnapshot): MediaItem | null {
  return snapshot.media.find((item) => item.selected) ?? snapshot.media[0] ?? null;
}

export function temporalVideoProblem(snapshot: AppSnapshot, settings: UiSettings): string {
  if (snapshot.engine?.video_engines?.includes("seedvr2")) {
    return /^(directml|xpu)(:.*)?$/.test(settings.device_id)
      ? "SeedVR2 cannot run on this device. Choose frame-by-frame video or a compatible CUDA, ROCm or Metal device."
      : "";
  }
  return "This installation supports frame-by-frame video. SeedVR2 requires a compatible CUDA, ROCm or Metal engine.";
}

export function hdrPossible(snapshot: AppSnapshot, settings: UiSettings): boolean {
  if (settings.selected_video_model_id !== FRAME_BY_FRAME) return false;
  if (settings.selected_model_id === CUSTOM_MODEL) return true;
  return catalogModel(snapshot, settings.selected_model_id)?.architecture === "HAT";
}

export function outputSizeText(snapshot: AppSnapshot, settings: UiSettings, item: MediaItem | null): string {
  if (!item) return "—";
  if (settings.task === "edit") {
    const [w, h] = editOutputSize(item.width, item.height, editSize(snapshot, settings));
    return `${w} × ${h} · edited`;
  }
  if (settings.task === "denoise") return `${item.width} × ${item.height} · original size`;
  const target = settings.video_target_resolution ?? 0;
  if (usingTemporalVideo(settings) && target > 0 && item.width > 0 && item.height > 0) {
    const shorter = Math.min(item.width, item.height);
    const side = (value: number) => Math.floor((value * target) / shorter / 2) * 2;
    return `${side(item.width)} × ${side(item.height)} · SDR`;
  }
  const scale = settings.output_scale;
  return `${item.width * scale} × ${item.height * scale} · ${scale}×`;
}

export function deriveInspector(snapshot: AppSnapshot, page: PageState): InspectorView {
  const settings = snapshot.settings;
  const { runtime } = snapshot;
  const task = settings.task ?? "";
  const selected = selectedMedia(snapshot);
  const running = queueRunning(snapshot);
  const locked = page.starting || running;
  const candidates = modelCandidates(snapshot, task);
  const selectedModel = candidates.find((m) => m.model_id === settings.selected_model_id) ?? null;
  const selectedVideoModel = videoModel(snapshot, settings.selected_video_model_id);
  const companion = faceCompanion(snapshot, selectedModel);
  const preModel =
    snapshot.catalog.models.find(
      (m) => m.native_scale === 1 && !isFaceModel(m) && m.model_id === settings.preprocess_model_id,
    ) ?? null;
  const faceEnabled = settings.enable_face_model && engineHas(snapshot, "face_aware");
  const temporal = usingTemporalVideo(settings);
  const temporalProblem = temporalVideoProblem(snapshot, settings);
  const possible = hdrPossible(snapshot, settings);
  const hdrRequested = task === "video" && settings.video_hdr_mode === "preserve" && !!selected?.hdr_format;
  const path = settings.custom_model_path ?? "";
  const pickle =
    settings.selected_model_id === CUSTOM_MODEL && path !== "" && !path.toLowerCase().endsWith(".safetensors");
  const editModel = editModelOf(snapshot, settings.edit_model_id);
  const device = editDevice(snapshot.capabilities, settings);
  const editBlocked = task === "edit" ? editBlockedText(snapshot, settings, page.runtimePath) : "";
  let modelReady: boolean;
  if (task === "edit") modelReady = editReady(snapshot, settings, page);
  else if (temporal) modelReady = !temporalProblem && selectedVideoModel?.installed === true;
  else if (settings.selected_model_id === CUSTOM_MODEL) modelReady = path !== "" && (!pickle || settings.allow_unsafe_pickle_model);
  else modelReady = selectedModel?.installed === true;
  const faceOk = !faceEnabled || companion?.installed === true;
  const preOk = task !== "upscale" || !settings.preprocess_model_id || preModel?.installed === true;
  const plan = planStages(snapshot, settings, {
    faceModel: companion,
    faceEnabled,
    usingTemporalVideo: temporal,
    selectedVideoModel,
    editModel,
  });
  const download = planDownload(plan);

  // Start rules.
  const active = new Set(
    snapshot.jobs.filter((job) => IN_FLIGHT_STATUSES.includes(job.status)).map((job) => job.media_id),
  );
  const compatible = task ? snapshot.media.filter((item) => (item.kind === "video") === (task === "video")) : [];
  const free = compatible.filter((item) => !active.has(item.id));
  const selectionMatches = selected !== null && (selected.kind === "video") === (task === "video");
  const batch = settings.batch_mode && task !== "edit";
  const itemsToProcess = batch ? free : selectionMatches && selected && !active.has(selected.id) ? [selected] : [];
  const allInQueue =
    itemsToProcess.length === 0 &&
    (batch ? compatible.length > 0 : selectionMatches && selected !== null && active.has(selected.id));
  const allReady = itemsToProcess.length > 0 && itemsToProcess.every((item) => item.probe_status === "ready");
  const hdrOk = !hdrRequested || possible;
  const readyToStart =
    !page.starting &&
    !page.cancelInFlight &&
    runtime.worker === "ready" &&
    task !== "" &&
    allReady &&
    modelReady &&
    hdrOk &&
    faceOk &&
    preOk &&
    runtime.status_title !== "Cancelling";
  const idle = !running;
  const canDownloadThenStart =
    idle &&
    !runtime.download_model_id &&
    !page.planDownloadRunning &&
    !page.starting &&
    !page.cancelInFlight &&
    download.stages.length > 0 &&
    !plan.some((stage) => stage.needsFile) &&
    // The plan download never accepts terms, so a terms-gated stage would always be refused.
    !download.stages.some((stage) => stageRecord(stage)?.terms_acceptance_required === true) &&
    runtime.worker === "ready" &&
    task !== "" &&
    allReady &&
    hdrOk &&
    !(temporal && temporalProblem) &&
    !(task === "edit" && editBlocked);
  const verb = task === "video" ? "start video" : task === "denoise" ? "restore" : task === "edit" ? "edit" : "upscale";
  return {
    settings,
    task,
    selected,
    locked,
    candidates,
    selectedModel,
    selectedVideoModel,
    faceCompanion: companion,
    preModel,
    faceEnabled,
    temporal,
    temporalProblem,
    hdrPossible: possible,
    hdrRequested,
    hdrOk,
    pickle,
    modelReady,
    faceOk,
    preOk,
    plan,
    planDownload: download,
    quality: effectiveQuality(snapshot, settings),
    quickModel: task ? presetModel(snapshot, task, "quick", settings.content, settings.preset_pins) : null,
    bestModel: task ? presetModel(snapshot, task, "best", settings.content, settings.preset_pins) : null,
    outputSizeText: outputSizeText(snapshot, settings, selected),
    editModel,
    editDevice: device,
    editBlocked,
    device: snapshot.capabilities.devices?.find((d) => d.id === settings.device_id) ?? null,
    itemsToProcess,
    allInQueue,
    readyToStart,
    canStartNow: readyToStart && idle,
    canAddToQueue: readyToStart && !idle && task !== "edit",
    multiItemBatch: batch && snapshot.media.length > 1,
    canDownloadThenStart,
    verb,
  };
}

export function workButtons(snapshot: AppSnapshot, view: InspectorView, page: PageState & { planCancelRequested: boolean }): WorkButtons {
  const n = view.itemsToProcess.length;
  // One group for the whole run of a queue, so its Cancel control stays the same element
  // between two of its jobs.
  if (queueRunning(snapshot)) {
    return {
      kind: "queue",
      // A button that could never add anything ("Add 0 to queue") is left out; the media pane
      // says that every item is in the queue already.
      showAdd: !view.allInQueue,
      addLabel: view.multiItemBatch ? `Add ${n} to queue` : "Add selected to queue",
      canAdd: view.canAddToQueue,
      cancelLabel: page.cancelInFlight ? "Cancelling…" : "Cancel queue",
      cancelling: page.cancelInFlight,
    };
  }
  if (page.planDownloadRunning) {
    return { kind: "plan-download", label: page.planCancelRequested ? "Cancelling…" : "Cancel download" };
  }
  if (view.canDownloadThenStart) {
    return { kind: "download-then-start", label: `Download ${formatBytes(view.planDownload.bytes)}, then ${view.verb}` };
  }
  const single: Record<string, string> = {
    video: "Start selected video",
    denoise: "Restore selected",
    edit: "Edit selected",
  };
  const label = view.multiItemBatch ? `Start ${n} item${n === 1 ? "" : "s"}` : (single[view.task] ?? "Upscale selected");
  return { kind: "start", label, enabled: view.canStartNow };
}

const IN_QUEUE_TEXT: Record<string, string> = {
  queued: "is already queued",
  starting: "is already running",
  running: "is already running",
  cancelling: "is being cancelled",
};

export function scopeText(snapshot: AppSnapshot, view: InspectorView): string {
  const notReady = view.itemsToProcess.find((item) => item.probe_status !== "ready");
  if (notReady) {
    return notReady.probe_status === "failed"
      ? `“${notReady.name}” cannot be processed: ${notReady.error}`
      : `Preparing preview… Wait for “${notReady.name}” before starting.`;
  }
  const { settings, task, selected } = view;
  if (settings.batch_mode && task === "edit") {
    return selected
      ? `Edit processes only “${selected.name}”; batches are not supported yet.`
      : "Edit processes only the selected image.";
  }
  if (settings.batch_mode) {
    const compatible = task ? snapshot.media.filter((item) => (item.kind === "video") === (task === "video")) : [];
    const free = view.itemsToProcess.length;
    if (free === 0 && compatible.length > 0) {
      return `All ${compatible.length} compatible item${compatible.length === 1 ? " is" : "s are"} already running or queued.`;
    }
    const s = free === 1 ? "" : "s";
    if (compatible.length === snapshot.media.length) return `${free} compatible item${s} can be added to the queue.`;
    return `${free} ${task === "video" ? "video" : "image"} item${s} can be queued with this setup; select the other media type to configure it separately.`;
  }
  if (selected) {
    const matches = (selected.kind === "video") === (task === "video");
    if (!matches) return `“${selected.name}” does not match ${task || "the chosen task"}; select a compatible item.`;
    // Why it cannot start: it is in the queue already.
    const queued = snapshot.jobs.find((job) => job.media_id === selected.id && IN_FLIGHT_STATUSES.includes(job.status));
    if (queued) return `“${selected.name}” ${IN_QUEUE_TEXT[queued.status] ?? "is already running or queued"}.`;
    return `Single processes only “${selected.name}”.`;
  }
  return "Single processes only the selected item.";
}

/** The device text's label for the chosen hardware and the selected model's architecture. */
export function hardwareLabel(
  snapshot: AppSnapshot,
  settings: UiSettings,
  architecture: string | null,
  deviceName: string,
): string {
  if (hardwareChoice(snapshot, settings) !== "neural-engine") return deviceName;
  if (architecture === null) return "Neural Engine where supported";
  if (["SPAN", "RealESRGAN", "FBCNN"].includes(architecture)) return "Neural Engine";
  if (architecture === "RealPLKSR") return "Apple GPU (Core ML)";
  return "Apple GPU (Metal) · this model is unsupported on the Neural Engine";
}

/** The hardware option shown as chosen (outside Edit and temporal video). */
export function hardwareChoice(snapshot: AppSnapshot, settings: UiSettings): string {
  const mps = snapshot.capabilities.devices?.find((d) => d.id === "mps");
  if (settings.device_id === "mps" && settings.neural_engine !== false && mps?.neural_engine === true) {
    return "neural-engine";
  }
  return settings.device_id;
}

const SUMMARY_TITLES = ["Ready", "Model ready", "Download paused", "Cancelled"];

export function readySummary(
  snapshot: AppSnapshot,
  view: InspectorView,
  page: PageState,
  completedOutput: string,
): string {
  const { runtime } = snapshot;
  const item = view.selected;
  if (!item || page.booting || runtime.download_model_id || page.planDownloadRunning) return "";
  const titleOk =
    SUMMARY_TITLES.includes(runtime.status_title) || (runtime.status_title === "Complete" && !completedOutput);
  if (!titleOk || !(view.canStartNow || view.canDownloadThenStart)) return "";
  let device: string;
  if (view.task === "edit") device = view.editDevice?.name ?? "no supported GPU";
  else if (view.temporal) device = view.device?.name ?? "detecting hardware";
  else {
    const architecture = view.settings.selected_model_id === CUSTOM_MODEL ? null : (view.selectedModel?.architecture ?? null);
    device = hardwareLabel(snapshot, view.settings, architecture, view.device?.name ?? "detecting hardware");
  }
  return `${item.width} × ${item.height} → ${view.outputSizeText} · ${device}`;
}
