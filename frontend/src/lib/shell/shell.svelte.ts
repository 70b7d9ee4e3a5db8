// `AppShell`'s state: the page's only copy of the application snapshot, kept current by the
// start-up load, reloads, folded engine messages and settings changes, with the page-only
// state every region reads and the actions the regions call.
import type { DesktopApi } from "../backend/api";
import { previewSnapshot } from "../backend/preview";
import type { Unlisten } from "../backend/backend";
import {
  IN_FLIGHT_STATUSES,
  queueRunning,
  type AppSnapshot,
  type IntegrationStatus,
  type MediaItem,
  type RenderRecord,
  type UiSettings,
  type WorkerEnvelope,
} from "../records/records";
import { tick } from "svelte";
import { applyWorkerMessage } from "./worker_reducer";
import { imageComparisonKey } from "./comparison";
import { activeJobEnded, interruptionStatus } from "./job_outcome";

export type CompactView = "media" | "preview" | "enhance";
export type ModalKind = "message" | "performance" | "integrations";

interface QueuedMessage {
  /** Tells one showing of a message from the next, even of the same text. */
  key: number;
  title: string;
  message: string;
  /** The diagnostics summary shown below the message, if any. */
  summary: string;
}

const NO_MESSAGE = { title: "", message: "", kind: "message" } as const;

/**
 * Operations of regions that land later (task and model choice, launch requests, updates, the
 * preview stage, FFmpeg help). Each defaults to doing nothing.
 */
export interface ShellHooks {
  syncTaskToMedia(): void | Promise<void>;
  ensureModelChoice(): void | Promise<void>;
  drainLaunchIntents(): void | Promise<void>;
  onNativeMenuAction(itemId: string): void;
  startUpdateWatch(): Promise<Unlisten>;
  tryAutoStart(): void;
  cancelAutoStart(): void;
  /** The start-up's first snapshot (or, when it failed, the preview values) is on screen. */
  interfaceShown(): void;
  /**
   * The items were started by hand or left the list: their automatic start is dropped. A start
   * by hand calls the answer once it is answered; a refused one gets the automatic start back.
   */
  disarmAutoStart(mediaIds: string[]): (refused: boolean) => void;
  offerFfmpegForProbeFailure(data: WorkerEnvelope["data"]): void;
  resetView(): void;
  allowPreviewRetry(): void;
  resetProgressivePreview(jobId: string | null): void;
  queueProgressiveTile(message: WorkerEnvelope["data"], jobId: string): void;
  queueVideoSource(message: WorkerEnvelope["data"], jobId: string): void;
}

const noHooks: ShellHooks = {
  syncTaskToMedia() {},
  ensureModelChoice() {},
  drainLaunchIntents() {},
  onNativeMenuAction() {},
  startUpdateWatch: async () => () => {},
  tryAutoStart() {},
  cancelAutoStart() {},
  disarmAutoStart: () => () => {},
  interfaceShown() {},
  offerFfmpegForProbeFailure() {},
  resetView() {},
  allowPreviewRetry() {},
  resetProgressivePreview() {},
  queueProgressiveTile() {},
  queueVideoSource() {},
};

const PROGRESS_TYPES = new Set([
  "progress",
  "video_tile_progress",
  "video_stage_progress",
  "video_frame_started",
  "video_frame_completed",
  "benchmark_progress",
]);

const IGNORED_WHILE_CANCELLING = new Set([...PROGRESS_TYPES, "tile_update", "live_preview_frame"]);

const JPEG_DATA_URL = "data:image/jpeg;base64,";

/**
 * A live benchmark render joins the list when both pictures are JPEG data URLs; it takes the
 * place of the render of the same device and scene, at the end. Null: the list stays.
 */
export function acceptBenchmarkRender(renders: RenderRecord[], value: unknown): RenderRecord[] | null {
  if (!value || typeof value !== "object") return null;
  const render = value as Partial<RenderRecord>;
  if (typeof render.input_data_url !== "string" || typeof render.output_data_url !== "string") return null;
  if (!render.input_data_url.startsWith(JPEG_DATA_URL) || !render.output_data_url.startsWith(JPEG_DATA_URL)) {
    return null;
  }
  const device = String(render.device ?? "");
  const scene = String(render.scene_id ?? "");
  const kept = renders.filter((r) => r.device !== device || r.scene_id !== scene);
  return [...kept, { ...render, device, scene_id: scene } as RenderRecord];
}

export const REFRESH_DELAY_MS = 80;
export const PROGRESS_DELAY_MS = 100;

/** Whether settings can keep HDR: the frame model with a custom or HAT model. */
export function canPreserveHdr(settings: UiSettings, snapshot: AppSnapshot): boolean {
  if (settings.selected_video_model_id !== "frame_by_frame") return false;
  if (settings.selected_model_id === "__custom__") return true;
  const model = snapshot.catalog.models.find((candidate) => candidate.model_id === settings.selected_model_id);
  return model?.architecture === "HAT";
}

// Whether two records hold the same fields with the same plain values.
function sameFields<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => key in b && a[key] === b[key]);
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export class ShellState {
  snapshot = $state.raw<AppSnapshot>(previewSnapshot());
  booting = $state(true);
  compactView = $state<CompactView>("preview");
  /**
   * The messages not yet closed, oldest first. The oldest shows in the message dialog, drawn
   * over every other dialog; each later one waits until the one before it is closed, so none is
   * lost under another.
   */
  private messages = $state.raw<QueuedMessage[]>([]);
  private messagesShown = 0;
  /** Performance & Diagnostics or System Integrations; a message opens over it and leaves it open. */
  panel = $state<{ title: string; message: string; kind: ModalKind }>({ title: "", message: "", kind: "message" });
  /** Counts the panels opened: one opened while another dialog shows comes over it. */
  panelOpening = $state(0);
  starting = $state(false);
  localCancel = $state(false);
  previewWarning = $state("");
  lastPreviewSequence = 0;
  dropping = $state(false);
  lastImageTask = $state("upscale");
  comparisonKey = "";
  comparisonError = $state("");
  integrationStatus = $state.raw<IntegrationStatus | null>(null);
  /** The running benchmark's before/after pictures, one per device and scene, and its last tile. */
  benchmarkRenders = $state.raw<RenderRecord[]>([]);
  benchmarkTile = $state.raw<WorkerEnvelope["data"] | null>(null);

  private tornDown = false;
  private unlisteners: Unlisten[] = [];
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private progressTimer: ReturnType<typeof setTimeout> | null = null;
  private pendingProgress: WorkerEnvelope | null = null;
  readonly hooks: ShellHooks;

  constructor(
    readonly api: DesktopApi,
    hooks: Partial<ShellHooks> = {},
  ) {
    this.hooks = { ...noHooks, ...hooks };
  }

  // Derived values: getters over the copy, so they are current whenever it is read.
  get settings(): UiSettings {
    return this.snapshot.settings;
  }
  get selectedItem(): MediaItem | null {
    const media = this.snapshot.media;
    return media.find((item) => item.selected) ?? media[0] ?? null;
  }
  get locked(): boolean {
    return this.starting || queueRunning(this.snapshot);
  }
  get cancelInFlight(): boolean {
    const { runtime, jobs } = this.snapshot;
    return (
      this.localCancel ||
      runtime.status_title === "Cancelling" ||
      jobs.some((job) => job.id === runtime.active_job_id && job.status === "cancelling")
    );
  }
  get inflightMediaIds(): Set<string> {
    // A fresh value per read for the caller to look up; it is never changed, so not reactive.
    // eslint-disable-next-line svelte/prefer-svelte-reactivity
    return new Set(this.snapshot.jobs.filter((job) => IN_FLIGHT_STATUSES.includes(job.status)).map((j) => j.media_id));
  }
  get activeMediaId(): string {
    const { runtime, jobs } = this.snapshot;
    return jobs.find((job) => job.id === runtime.active_job_id)?.media_id ?? "";
  }
  get benchmarkRunning(): boolean {
    return this.snapshot.runtime.active_job_id.startsWith("benchmark-");
  }
  get activeDownload(): string {
    return this.snapshot.runtime.download_model_id;
  }
  get queuedCount(): number {
    return this.snapshot.jobs.filter((job) => job.status === "queued").length;
  }
  get completedOutput(): string {
    const selected = this.selectedItem;
    if (!selected || selected.id === this.activeMediaId) return "";
    const job = this.snapshot.jobs.find(
      (candidate) => candidate.media_id === selected.id && candidate.status === "completed" && candidate.output_path,
    );
    return job?.output_path ?? "";
  }
  get imageComparisonKey(): string {
    return imageComparisonKey(this.snapshot, this.selectedItem, this.activeMediaId);
  }
  /** Work that an update install must wait for: a start, a job, queued media or a model download. */
  get processing(): boolean {
    return (
      this.locked ||
      this.snapshot.jobs.some((job) => IN_FLIGHT_STATUSES.includes(job.status)) ||
      this.snapshot.runtime.download_model_id !== ""
    );
  }
  /** The job interrupted last, as the status bar tells of it; null while the runtime's status stands. */
  get interruption(): { title: string; detail: string } | null {
    return interruptionStatus(this.snapshot);
  }
  get documentTitle(): string {
    const selected = this.selectedItem;
    return selected ? `${selected.name} — Brivane` : "Brivane";
  }

  /** The message showing: the oldest not yet closed; its title is empty while none shows. */
  get modal(): { title: string; message: string; kind: ModalKind } {
    const shown = this.messages[0];
    return shown ? { title: shown.title, message: shown.message, kind: "message" } : NO_MESSAGE;
  }
  /** Changes whenever another message takes the dialog. */
  get modalKey(): number {
    return this.messages[0]?.key ?? 0;
  }
  /** The diagnostics summary that goes with the message showing. */
  get diagnosticsText(): string {
    return this.messages[0]?.summary ?? "";
  }
  /** The messages that wait behind the one showing. */
  get messagesWaiting(): number {
    return Math.max(0, this.messages.length - 1);
  }

  /**
   * Shows a message (it waits behind those not yet closed), or opens the Performance &
   * Diagnostics or System Integrations dialog in place of the one open, over other dialogs.
   */
  showModal(title: string, message: string, kind: ModalKind = "message", summary = "") {
    if (kind !== "message") {
      this.panel = { title, message, kind };
      this.panelOpening++;
      return;
    }
    if (!title) return;
    this.messages = [...this.messages, { key: ++this.messagesShown, title, message, summary }];
  }

  /** Closes the message showing; the next one waiting takes its place. */
  closeModal() {
    this.messages = this.messages.slice(1);
  }

  closePanel() {
    this.panel = { title: "", message: "", kind: "message" };
    this.integrationStatus = null;
  }

  /** Runs an action; a refusal shows the modal with the action's title instead of escaping. */
  private async guard(title: string, action: () => Promise<unknown>) {
    try {
      await action();
    } catch (error) {
      this.showModal(title, errorText(error));
    }
  }

  async start() {
    try {
      const snapshot = await this.api.bootstrap();
      // Read by the window benchmark: the start-up's first answer has arrived.
      performance.mark("first-answer");
      if (this.tornDown) return;
      this.snapshot = snapshot;
      await tick();
      if (this.tornDown) return;
      this.hooks.interfaceShown();
      await this.hooks.syncTaskToMedia();
      await this.hooks.ensureModelChoice();
      const settings = this.settings;
      if (
        settings.task === "video" &&
        settings.video_hdr_mode === "preserve" &&
        !canPreserveHdr(settings, this.snapshot)
      ) {
        this.updateSettings({ video_hdr_mode: "tone_map" });
      }
      await this.subscribe(() => this.api.listenForWorker((envelope) => this.onWorkerMessage(envelope)));
      await this.subscribe(() => this.api.listenForStateChange(() => this.scheduleRefresh()));
      await this.subscribe(() => this.api.listenForNativeMenu((itemId) => this.hooks.onNativeMenuAction(itemId)));
      await this.subscribe(() => this.api.listenForLaunchIntent(() => void this.hooks.drainLaunchIntents()));
      await this.subscribe(() => this.hooks.startUpdateWatch());
      await this.subscribe(() =>
        this.api.listenForFileDrops(
          (on) => (this.dropping = on),
          (paths) => void this.dropFiles(paths),
        ),
      );
      if (!this.tornDown) await this.hooks.drainLaunchIntents();
    } catch (error) {
      if (!this.tornDown) this.showModal("Could not start Brivane", errorText(error));
    } finally {
      this.booting = false;
      if (!this.tornDown) this.hooks.interfaceShown();
    }
  }

  private async subscribe(make: () => Promise<Unlisten>) {
    if (this.tornDown) return;
    const undo = await make();
    // A subscription that answers after the teardown is undone at once.
    if (this.tornDown) undo();
    else this.unlisteners.push(undo);
  }

  teardown() {
    this.tornDown = true;
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
    this.dropPendingProgress();
    this.hooks.cancelAutoStart();
    for (const undo of this.unlisteners.splice(0)) undo();
  }

  async refreshState() {
    if (!this.api.isDesktopShell()) return;
    try {
      const saves = this.api.settingsSaves();
      const fresh = await this.api.refreshSnapshot();
      const current = this.snapshot;
      // The copy's settings are ahead of the back end's while a save is on its way: a snapshot
      // read meanwhile may hold the settings from before it.
      const after = this.api.settingsSaves();
      const settings =
        saves.inFlight || after.inFlight || saves.events !== after.events ? current.settings : fresh.settings;
      // A local lookup table for this refresh only.
      // eslint-disable-next-line svelte/prefer-svelte-reactivity
      const previous = new Map(current.media.map((item) => [item.id, item]));
      const media = fresh.media.map((item) => {
        const before = previous.get(item.id);
        if (!before) return item;
        let next = item;
        if (item.probe_status === "pending" && before.probe_status === "pending") {
          next = { ...item };
          if (before.probe_stage !== undefined) next.probe_stage = before.probe_stage;
          if (before.probe_started_at !== undefined) next.probe_started_at = before.probe_started_at;
        }
        // An unchanged item keeps the page's copy: its row is not redrawn, and the answer's copy
        // of its preview is dropped at once instead of replacing an equal one.
        return sameFields(before, next) ? before : next;
      });
      let runtime = fresh.runtime;
      if (
        !runtime.result_preview_data_url &&
        runtime.active_job_id !== "" &&
        runtime.active_job_id === current.runtime.active_job_id
      ) {
        runtime = { ...runtime, result_preview_data_url: current.runtime.result_preview_data_url };
      }
      const next = { ...fresh, media, runtime, settings };
      // The engine of a job that ends this way sends no outcome: its live preview goes as after one.
      if (activeJobEnded(current, next)) this.jobEnded();
      this.snapshot = next;
      await this.hooks.ensureModelChoice();
      this.hooks.tryAutoStart();
    } catch (error) {
      console.error("Could not refresh Brivane state", error);
    }
  }

  scheduleRefresh() {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.refreshState();
    }, REFRESH_DELAY_MS);
  }

  onWorkerMessage(envelope: WorkerEnvelope) {
    const { type } = envelope;
    const data = envelope.data ?? {};
    const runtime = this.snapshot.runtime;
    if (this.cancelInFlight && IGNORED_WHILE_CANCELLING.has(type)) return;
    const activeMedia = this.activeMediaId;
    const selectedIsActive = !activeMedia || this.selectedItem?.id === activeMedia;

    switch (type) {
      case "benchmark_started":
      case "benchmark_completed":
      case "benchmark_cancelled":
      case "benchmark_failed":
        this.benchmarkRenders = [];
        if (type === "benchmark_started") this.benchmarkTile = null;
        break;
      case "benchmark_tile":
        // Tiles go straight to the render panel, never into the snapshot.
        if (String(data.job_id ?? "") === runtime.active_job_id) this.benchmarkTile = data;
        return;
      case "benchmark_preview": {
        if (String(data.job_id ?? "") !== runtime.active_job_id) return;
        const renders = acceptBenchmarkRender(this.benchmarkRenders, data.render);
        if (renders) this.benchmarkRenders = renders;
        return;
      }
      case "tile_update":
        if (selectedIsActive) this.hooks.queueProgressiveTile(data, runtime.active_job_id);
        return;
      case "live_preview_frame": {
        const jobId = String(data.job_id ?? "");
        if (data.preview_kind === "source_video") {
          if (jobId === runtime.active_job_id && selectedIsActive) this.hooks.queueVideoSource(data, jobId);
          return;
        }
        const sequence = Number(data.sequence ?? 0);
        if (jobId !== runtime.active_job_id || !selectedIsActive || !(sequence > this.lastPreviewSequence)) return;
        this.lastPreviewSequence = sequence;
        if (data.preview_kind === "tile" || data.preview_kind === "video") {
          this.hooks.queueProgressiveTile({ ...data, phase: "completed" }, runtime.active_job_id);
        } else {
          this.snapshot = applyWorkerMessage(this.snapshot, envelope);
        }
        return;
      }
      case "video_memory":
        this.snapshot = applyWorkerMessage(this.snapshot, envelope);
        return;
      case "live_preview_warning":
        this.previewWarning =
          typeof data.message === "string" && data.message
            ? data.message
            : "A sampled enhanced preview could not be displayed.";
        return;
    }
    if (PROGRESS_TYPES.has(type)) {
      this.queueProgressMessage(envelope);
      return;
    }

    this.dropPendingProgress();
    // The view is the user's while other items' jobs come and go; a job whose item is not
    // known counts as the shown item's, as its tiles do.
    const jobMedia = this.snapshot.jobs.find((job) => job.id === String(data.job_id ?? ""))?.media_id ?? "";
    const jobIsShown = !jobMedia || this.selectedItem?.id === jobMedia;
    this.snapshot = applyWorkerMessage(this.snapshot, envelope);
    switch (type) {
      case "job_started":
        this.previewWarning = "";
        if (jobIsShown) this.hooks.resetView();
        this.lastPreviewSequence = 0;
        this.hooks.resetProgressivePreview(String(data.job_id ?? ""));
        break;
      case "job_completed":
      case "video_job_completed":
        this.previewWarning = "";
        this.lastPreviewSequence = 0;
        this.hooks.resetProgressivePreview(null);
        if (jobIsShown) this.hooks.resetView();
        this.scheduleRefresh();
        break;
      case "job_cancelled":
      case "job_failed":
        this.jobEnded();
        break;
      case "media_info":
        if (data.media_path === this.selectedItem?.path && typeof data.jpeg_base64 === "string" && data.jpeg_base64) {
          this.hooks.allowPreviewRetry();
        }
        this.scheduleRefresh();
        break;
      case "media_probe_failed":
        this.hooks.offerFfmpegForProbeFailure(data);
        this.scheduleRefresh();
        break;
    }
  }

  /** A job ended without a result: its preview warning and live tiles go. */
  private jobEnded() {
    this.previewWarning = "";
    this.lastPreviewSequence = 0;
    this.hooks.resetProgressivePreview(null);
  }

  private queueProgressMessage(envelope: WorkerEnvelope) {
    this.pendingProgress = envelope;
    if (this.progressTimer) return;
    this.progressTimer = setTimeout(() => {
      this.progressTimer = null;
      const message = this.pendingProgress;
      this.pendingProgress = null;
      if (!message) return;
      const jobId = String(message.data?.job_id ?? "");
      // A late message of a job that is no longer active must not revive it.
      if (jobId !== "" && jobId !== this.snapshot.runtime.active_job_id) return;
      this.snapshot = applyWorkerMessage(this.snapshot, message);
    }, PROGRESS_DELAY_MS);
  }

  dropPendingProgress() {
    if (this.progressTimer) clearTimeout(this.progressTimer);
    this.progressTimer = null;
    this.pendingProgress = null;
  }

  updateSettings(change: Partial<UiSettings>) {
    if (this.locked) return;
    const next: UiSettings = { ...this.settings, ...change };
    if (next.task === "video" && next.video_hdr_mode === "preserve") {
      if (canPreserveHdr(next, this.snapshot)) {
        next.precision = "fp32";
        next.deflicker = false;
      } else {
        next.video_hdr_mode = "tone_map";
      }
    }
    // Choosing what is already chosen stores nothing.
    if (JSON.stringify(next) === JSON.stringify(this.settings)) return;
    this.snapshot = { ...this.snapshot, settings: next };
    if (!this.api.isDesktopShell()) return;
    this.api.saveSettings(next).catch((error: unknown) => {
      this.showModal("Could not save settings", errorText(error));
      void this.reloadStoredSettings();
    });
  }

  /** Replaces the copy's settings without saving (the caller saves them itself). */
  setSettingsCopy(settings: UiSettings) {
    this.snapshot = { ...this.snapshot, settings };
  }

  /**
   * After a refused save the copy holds a change that was never stored: take the stored
   * settings back, without the model check of a refresh, so a refusal cannot set off another
   * change.
   */
  private async reloadStoredSettings() {
    try {
      const stored = await this.api.refreshSnapshot();
      this.snapshot = { ...this.snapshot, settings: stored.settings };
    } catch (error) {
      console.error("Could not refresh Brivane state", error);
    }
  }

  /**
   * Asks the back end for the before/after picture of the selected image once per key; the
   * answer arrives in the runtime status. An answer or failure for a key no longer current is
   * dropped.
   */
  async syncImageComparison(resultShown: boolean) {
    const key = this.imageComparisonKey;
    if (key === this.comparisonKey) return;
    this.comparisonKey = key;
    this.comparisonError = "";
    const selected = this.selectedItem;
    if (!key || !selected || resultShown || !this.api.isDesktopShell()) return;
    try {
      await this.api.requestImageComparison(selected.id);
      if (this.comparisonKey === key) await this.refreshState();
    } catch (error) {
      if (this.comparisonKey === key) this.comparisonError = errorText(error);
    }
  }

  // Media pane actions. Each reports its own refusal and leaves the interface usable.

  async addFiles() {
    if (!this.api.isDesktopShell()) {
      this.showModal(
        "Desktop runtime required",
        "Adding media needs the desktop shell. Run scripts/run to open the page inside the Brivane window.",
      );
      return;
    }
    await this.guard("Could not add media", async () => {
      const paths = await this.api.chooseMediaFiles();
      if (paths.length === 0) return;
      await this.api.addMedia(paths, false);
      await this.afterAdd();
    });
  }

  async addFolder() {
    await this.guard("Could not add media", async () => {
      const choice = await this.api.chooseMediaFolder();
      if (!choice || choice.paths.length === 0) return;
      await this.api.addMedia(choice.paths, false);
      const settings = { ...this.settings, batch_mode: true, output_directory: choice.outputDirectory };
      await this.api.saveSettings(settings);
      this.snapshot = { ...this.snapshot, settings };
      await this.afterAdd();
    });
  }

  async dropFiles(paths: string[]) {
    try {
      await this.api.addMedia(paths, false);
    } catch (error) {
      this.showModal("Could not add dropped files", errorText(error));
      return;
    }
    await this.afterAdd();
  }

  private async afterAdd() {
    this.compactView = "preview";
    await this.refreshState();
    await this.hooks.syncTaskToMedia();
  }

  async selectQueueMedia(id: string) {
    await this.guard("Could not select media", async () => {
      await this.api.selectMedia(id);
      await this.refreshState();
      await this.hooks.syncTaskToMedia();
      this.compactView = "preview";
    });
  }

  async removeMedia(id: string) {
    // The title names the item: the refusal's text is the queue's, not the item's.
    const name = this.snapshot.media.find((item) => item.id === id)?.name;
    await this.guard(name ? `Could not remove “${name}”` : "Could not remove media", async () => {
      await this.api.removeMedia(id);
      // Gone from the list: nothing to give back.
      this.hooks.disarmAutoStart([id])(false);
      await this.refreshState();
    });
  }

  async clearMedia() {
    await this.guard("Could not clear the media queue", async () => {
      await this.mediaCleared(this.api.clearMedia());
      await this.refreshState();
    });
  }

  /** Waits for a clearing of the list; once it is done nothing waits to start on its own. */
  async mediaCleared(clearing: Promise<unknown>) {
    await clearing;
    this.hooks.cancelAutoStart();
  }

  /** Items started by hand do not start again on their own, unless the start is refused. */
  disarmAutoStart(mediaIds: string[]): (refused: boolean) => void {
    return this.hooks.disarmAutoStart(mediaIds);
  }

  setBatchMode(on: boolean) {
    if (queueRunning(this.snapshot) || this.settings.batch_mode === on) return;
    this.updateSettings({ batch_mode: on });
  }

  async revealResult(path: string) {
    await this.guard("Could not open the result", () => this.api.revealResult(path));
  }

  async openResult(path: string) {
    await this.guard("Could not open the result", () => this.api.openResult(path));
  }
}
