// The Enhance inspector's page-only state and its actions: task, presets, content, fixes,
// model choices, downloads, the model library, the Edit task, starting and cancelling work,
// recipes and the FFmpeg notice. Every settings change goes through the shell's
// updateSettings, so nothing changes while a start is in flight or a job runs.
import type { DesktopApi } from "../backend/api";
import type { AppSnapshot, CatalogModel, EditModel, MediaItem, Recipe, UiSettings, VideoModel, WorkerEnvelope } from "../records/records";
import {
  CUSTOM_MODEL,
  catalogModel,
  modelCandidates,
  presetChange,
  presetPinKey,
  stageRecord,
  type Quality,
} from "./planning";
import { deriveInspector, workButtons, type InspectorView, type PageState, type WorkButtons } from "./derive";
import { editModelReplacement } from "./editing";
import { buildStartBatchInput, buildStartEditInput } from "./inputs";
import { recipeFromSettings, recipeMismatch, recipeSettings } from "./recipes";
import { needsFfmpegForExport, probeNeedsFfmpeg, type NoticeContext } from "./ffmpeg";

/** What the inspector needs of the shell; the shell's state class provides all of it. */
export interface InspectorHost {
  readonly api: DesktopApi;
  readonly snapshot: AppSnapshot;
  readonly settings: UiSettings;
  readonly selectedItem: MediaItem | null;
  readonly locked: boolean;
  readonly cancelInFlight: boolean;
  readonly booting: boolean;
  starting: boolean;
  localCancel: boolean;
  lastImageTask: string;
  compactView: "media" | "preview" | "enhance";
  updateSettings(change: Partial<UiSettings>): void;
  setSettingsCopy(settings: UiSettings): void;
  showModal(title: string, message: string): void;
  refreshState(): Promise<void>;
  dropPendingProgress(): void;
  /** Called back once the start is answered: a refused start gets the automatic start back. */
  disarmAutoStart(mediaIds: string[]): (refused: boolean) => void;
}

export type LibrarySlot = "browse" | "primary" | "edit";
export type AnyModel = CatalogModel | VideoModel | EditModel;

const PLAN_CANCEL_TRIES = 30;
const PLAN_CANCEL_INTERVAL_MS = 100;

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function uuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** One download the page asked for, and the user's cancel of it once asked. */
interface DownloadRun {
  readonly modelId: string;
  /** Answers whether the back end took the cancel. */
  cancel: Promise<boolean> | null;
}

/**
 * Whether a download's refusal follows a cancel of it that the user asked for and the back end
 * took: that download ended as asked, which is no failure to report. The refusal may come
 * before the cancel's own answer, so this waits for that answer.
 */
async function cancelledByUser(run: DownloadRun): Promise<boolean> {
  return run.cancel !== null && (await run.cancel);
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class InspectorState {
  termsAccepted = $state(false);
  faceRightsAccepted = $state(false);
  libraryOpen = $state(false);
  /** Counts the requests to open the library: one while it shows brings it over other dialogs. */
  libraryOpening = $state(0);
  librarySlot = $state<LibrarySlot>("primary");
  prompt = $state("");
  runtimePath = $state("");
  planDownloadRunning = $state(false);
  planCancelRequested = $state(false);
  /**
   * The newest download this page asked for, by model id. Each keeps its own cancel: a download
   * cancelled and then asked for again may still be waiting for its refusal when the new one
   * starts, and that refusal is no failure either.
   */
  // Read only when a download ends or is cancelled, never rendered: not reactive.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity
  private downloads = new Map<string, DownloadRun>();
  planModelId = "";
  recipeNameOpen = $state(false);
  recipeName = $state("");
  ffmpegNotice = $state<{ context: NoticeContext; paths: string[] } | null>(null);

  constructor(readonly host: InspectorHost) {}

  get page(): PageState {
    return {
      booting: this.host.booting,
      starting: this.host.starting,
      cancelInFlight: this.host.cancelInFlight,
      planDownloadRunning: this.planDownloadRunning,
      termsAccepted: this.termsAccepted,
      prompt: this.prompt,
      runtimePath: this.runtimePath,
    };
  }

  get view(): InspectorView {
    return deriveInspector(this.host.snapshot, this.page);
  }

  get buttons(): WorkButtons {
    return workButtons(this.host.snapshot, this.view, { ...this.page, planCancelRequested: this.planCancelRequested });
  }

  private get api() {
    return this.host.api;
  }

  private clearConfirmations() {
    this.termsAccepted = false;
    this.faceRightsAccepted = false;
  }

  // Task, presets, content and fixes.

  applyPreset(changes: Partial<UiSettings>, keepVideoEngine = false) {
    const change = presetChange(this.host.snapshot, this.host.settings, changes, keepVideoEngine);
    if (!change) return;
    this.host.updateSettings(change);
    this.clearConfirmations();
  }

  ensureModelChoice() {
    const settings = this.host.settings;
    if (settings.task === "edit") this.ensureEditModel();
    else if (settings.task && !settings.selected_model_id) {
      this.applyPreset({ quality: settings.quality || "quick" }, true);
    }
  }

  ensureEditModel() {
    const replacement = editModelReplacement(this.host.snapshot, this.host.settings);
    if (replacement) this.host.updateSettings({ edit_model_id: replacement.model_id, edit_steps: 0 });
  }

  switchTask(task: string) {
    const selected = this.host.selectedItem;
    if (selected && (task === "video") !== (selected.kind === "video")) return;
    if (task !== "video") this.host.lastImageTask = task;
    if (task === "edit") {
      this.host.updateSettings({ task: "edit", enable_face_model: false });
      this.clearConfirmations();
      this.ensureEditModel();
      return;
    }
    const view = this.view;
    const settings = this.host.settings;
    const keep =
      view.quality === "custom"
        ? (modelCandidates(this.host.snapshot, task).find((m) => m.model_id === settings.selected_model_id) ?? null)
        : null;
    this.host.updateSettings({
      task,
      selected_model_id: keep?.model_id ?? "",
      preprocess_model_id: task === "upscale" ? settings.preprocess_model_id : "",
      output_scale: task === "denoise" ? 1 : Math.min(keep?.native_scale ?? 4, Math.max(2, settings.output_scale)),
      enable_face_model: false,
    });
    this.clearConfirmations();
    if (!keep) {
      const quality = view.quality === "quick" || view.quality === "best" ? view.quality : "quick";
      this.applyPreset({ quality, fixes: task === "video" ? [] : settings.fixes }, true);
    }
  }

  syncTaskToMedia() {
    const selected = this.host.selectedItem;
    const task = this.host.settings.task;
    if (!selected) return;
    if (selected.kind === "video" && task !== "video") {
      if (task === "upscale" || task === "denoise") this.host.lastImageTask = task;
      this.switchTask("video");
    } else if (selected.kind !== "video" && (task === "video" || !task)) {
      this.switchTask(this.host.lastImageTask);
    }
  }

  applyQualityPreset(quality: "quick" | "best") {
    const task = this.host.settings.task;
    if (!task || task === "edit") {
      this.host.showModal("Choose a task", "Select Upscale or Restore before applying a preset.");
      return;
    }
    this.applyPreset({ quality });
  }

  selectContent(content: string) {
    if (content === this.host.settings.content) return;
    this.applyPreset({ content, quality: this.view.quality });
  }

  toggleFix(fix: string) {
    const current = this.host.settings.fixes ?? [];
    let fixes: string[];
    if (fix === "faces") {
      if (!this.view.faceCompanion && !current.includes("faces")) return;
      fixes = current.includes("faces") ? current.filter((f) => f !== "faces") : [...current, "faces"];
    } else {
      const faces = current.filter((f) => f === "faces");
      fixes = current.includes(fix) ? faces : [fix, ...faces];
    }
    this.applyPreset({ fixes, quality: this.view.quality });
  }

  selectModel(model: CatalogModel) {
    const settings = this.host.settings;
    const known = catalogModel(this.host.snapshot, model.model_id);
    this.host.updateSettings({
      selected_model_id: model.model_id,
      output_scale: known
        ? Math.min(known.native_scale ?? 4, Math.max(2, settings.output_scale))
        : settings.output_scale,
      allow_unsafe_pickle_model: false,
      enable_face_model: false,
      quality: "custom",
    });
    this.clearConfirmations();
  }

  async chooseCustomCheckpoint() {
    const path = await this.api.chooseCustomModel();
    if (!path) return;
    this.host.updateSettings({
      selected_model_id: CUSTOM_MODEL,
      custom_model_path: path,
      allow_unsafe_pickle_model: false,
      enable_face_model: false,
      quality: "custom",
    });
    this.libraryOpen = false;
    this.clearConfirmations();
  }

  selectVideoModel(id: string) {
    this.host.updateSettings({ selected_video_model_id: id, enable_face_model: false });
    this.clearConfirmations();
  }

  // Models: download, import, cancel, library.

  async downloadOrImportModel(model: AnyModel | null, accepted = this.termsAccepted) {
    if (!model) return;
    if (this.host.snapshot.runtime.download_model_id === model.model_id) {
      await this.cancelModelDownload(model.model_id);
      return;
    }
    if (model.terms_acceptance_required && !accepted) {
      this.host.showModal("Review the model terms", "Confirm the model-specific license before downloading.");
      return;
    }
    const automated = model.automated_download_allowed === true;
    if (!automated) {
      try {
        const path = await this.api.chooseCustomModel();
        if (!path) return;
        await this.api.importCatalogModel(model.model_id, path, accepted);
        await this.host.refreshState();
      } catch (error) {
        this.host.showModal("Import failed", errorText(error));
      }
      return;
    }
    const run = this.beginDownload(model.model_id);
    try {
      await this.api.downloadModel(model.model_id, accepted);
      await this.host.refreshState();
    } catch (error) {
      if (!(await cancelledByUser(run))) this.host.showModal("Download failed", errorText(error));
    } finally {
      this.endDownload(run);
    }
  }

  async cancelModelDownload(id: string) {
    const asked = this.api.cancelDownload(id).then(
      () => true,
      (error) => {
        this.host.showModal("Could not cancel the download", errorText(error));
        return false;
      },
    );
    // The cancel belongs to the download running now, the newest asked for.
    const run = this.downloads.get(id);
    if (run) run.cancel = asked;
    await asked;
  }

  private beginDownload(id: string): DownloadRun {
    const run: DownloadRun = { modelId: id, cancel: null };
    this.downloads.set(id, run);
    return run;
  }

  private endDownload(run: DownloadRun) {
    if (this.downloads.get(run.modelId) === run) this.downloads.delete(run.modelId);
  }

  openModelLibrary(slot: LibrarySlot) {
    this.librarySlot = slot;
    this.libraryOpen = true;
    this.libraryOpening++;
  }

  closeLibrary() {
    this.libraryOpen = false;
  }

  pinPresetModel(model: CatalogModel, quality: "quick" | "best") {
    const settings = this.host.settings;
    if (!settings.task) return;
    const pins = { ...settings.preset_pins, [presetPinKey(settings.task, settings.content, quality)]: model.model_id };
    this.host.updateSettings({ preset_pins: pins });
    this.applyPreset({ quality });
    this.libraryOpen = false;
  }

  async removeLibraryModel(model: AnyModel) {
    try {
      await this.api.removeModel(model.model_id);
      await this.host.refreshState();
    } catch (error) {
      this.host.showModal("Could not remove the model", errorText(error));
    }
  }

  async openLink(model: AnyModel, link: "license" | "source") {
    const isEdit = this.host.snapshot.edit.models.some((m) => m.model_id === model.model_id);
    try {
      if (isEdit) await this.api.openEditLink(model.model_id, link);
      else if (link === "license") await this.api.openModelLicense(model.model_id);
      else await this.api.openModelSource(model.model_id);
    } catch (error) {
      this.host.showModal("Could not open the link", errorText(error));
    }
  }

  async refreshCapabilities() {
    try {
      await this.api.refreshCapabilities();
    } catch (error) {
      this.host.showModal("Could not refresh hardware", errorText(error));
    }
  }

  async chooseOutput() {
    try {
      const folder = await this.api.chooseOutputDirectory(this.host.settings.output_directory);
      if (folder) this.host.updateSettings({ output_directory: folder });
    } catch (error) {
      this.host.showModal("Could not choose the output folder", errorText(error));
    }
  }

  // The Edit task.

  useEditModel(model: EditModel) {
    this.host.updateSettings({ edit_model_id: model.model_id, edit_steps: 0 });
    this.termsAccepted = false;
    this.libraryOpen = false;
  }

  async chooseEditRuntime() {
    try {
      const path = await this.api.chooseEditRuntime();
      if (path) this.runtimePath = path;
    } catch (error) {
      this.host.showModal("Could not choose the runtime", errorText(error));
    }
  }

  async startEditing() {
    const input = buildStartEditInput(this.host.snapshot, this.host.settings, this.page);
    if (!input) return;
    const selected = this.host.selectedItem;
    const settle = this.host.disarmAutoStart(selected ? [selected.id] : []);
    let refused = true;
    this.host.starting = true;
    try {
      await this.api.startEdit(input);
      refused = false;
      this.host.compactView = "preview";
      await this.host.refreshState();
    } catch (error) {
      this.host.showModal("Could not start the edit", errorText(error));
    } finally {
      settle(refused);
      this.host.starting = false;
    }
  }

  // Starting, cancelling and downloading the plan.

  async startProcessing(mediaIds: string[] | null = null) {
    const view = this.view;
    if ((!mediaIds && !view.readyToStart) || !this.host.selectedItem || !view.task) return;
    if (view.task === "edit") {
      await this.startEditing();
      return;
    }
    const ids = mediaIds ?? view.itemsToProcess.map((item) => item.id);
    if (ids.length === 0) return;
    const settings = this.host.settings;
    if (needsFfmpegForExport(settings, this.host.snapshot.capabilities)) {
      this.ffmpegNotice = { context: "export", paths: [] };
      return;
    }
    const input = buildStartBatchInput(this.host.snapshot, settings, ids, mediaIds !== null);
    // Once sent, these items are the user's work: a waiting automatic start must not run them
    // a second time when this job ends. A refused start gives it back.
    const settle = this.host.disarmAutoStart(ids);
    let refused = true;
    this.host.starting = true;
    try {
      await this.api.startJobs(input);
      refused = false;
      await this.host.refreshState();
    } catch (error) {
      this.host.showModal("Could not start", errorText(error));
    } finally {
      settle(refused);
      this.host.starting = false;
    }
  }

  async cancelQueue() {
    if (this.host.cancelInFlight) return;
    this.host.localCancel = true;
    this.host.dropPendingProgress();
    try {
      await this.api.cancelJobs();
      await this.host.refreshState();
    } catch (error) {
      this.host.showModal("Could not cancel", errorText(error));
    } finally {
      this.host.localCancel = false;
    }
  }

  async downloadPlan(models: AnyModel[]): Promise<boolean> {
    this.planDownloadRunning = true;
    this.planCancelRequested = false;
    let run: DownloadRun | null = null;
    try {
      for (const model of models) {
        if (this.planCancelRequested) return false;
        // Terms are never accepted here, so a terms-gated model is left to its own row.
        if (!model || model.installed || !model.automated_download_allowed || model.terms_acceptance_required) continue;
        this.planModelId = model.model_id;
        run = this.beginDownload(model.model_id);
        await this.api.downloadModel(model.model_id, false);
        this.endDownload(run);
        run = null;
      }
      await this.host.refreshState();
      return !this.planCancelRequested;
    } catch (error) {
      // The model may also have been cancelled from its own row or the library.
      const cancelled = this.planCancelRequested || (run !== null && (await cancelledByUser(run)));
      if (!cancelled) this.host.showModal("Download failed", errorText(error));
      return false;
    } finally {
      if (run) this.endDownload(run);
      this.planDownloadRunning = false;
      this.planModelId = "";
    }
  }

  async cancelPlanDownload() {
    this.planCancelRequested = true;
    for (let attempt = 0; attempt < PLAN_CANCEL_TRIES && this.planDownloadRunning; attempt++) {
      const id = this.host.snapshot.runtime.download_model_id || this.planModelId;
      if (id) {
        try {
          await this.api.cancelDownload(id);
          return;
        } catch {
          // Between two models nothing may be downloading yet; try again shortly.
        }
      }
      await wait(PLAN_CANCEL_INTERVAL_MS);
    }
  }

  async downloadPlanThenStart() {
    const view = this.view;
    if (!view.canDownloadThenStart) return;
    const models = view.planDownload.stages.map(stageRecord).filter((m): m is AnyModel => m !== null);
    if (await this.downloadPlan(models)) {
      if (this.view.canStartNow) await this.startProcessing();
    }
  }

  // Recipes.

  openRecipeName() {
    this.recipeNameOpen = true;
  }

  closeRecipeName() {
    this.recipeNameOpen = false;
  }

  async saveCurrentAsRecipe() {
    const settings = this.host.settings;
    if (!settings.task) return;
    const recipe = recipeFromSettings(this.host.snapshot, settings, uuid(), this.recipeName);
    try {
      await this.api.saveRecipe(recipe);
    } catch (error) {
      // The field keeps its text so the user can try again.
      this.host.showModal("Could not save the recipe", errorText(error));
      return;
    }
    this.recipeName = "";
    this.recipeNameOpen = false;
    await this.host.refreshState();
  }

  async deleteRecipe(id: string) {
    try {
      await this.api.deleteRecipe(id);
      await this.host.refreshState();
    } catch (error) {
      this.host.showModal("Could not delete the recipe", errorText(error));
    }
  }

  applyRecipe(recipe: Recipe) {
    const selected = this.host.selectedItem;
    if (recipeMismatch(recipe, selected?.kind ?? null)) {
      this.host.showModal(
        "Recipe does not match this media",
        `Select a ${recipe.task === "video" ? "video" : "photo"} before applying “${recipe.name}”.`,
      );
      return;
    }
    if (recipe.task !== "video") this.host.lastImageTask = recipe.task;
    this.host.updateSettings(recipeSettings(recipe, this.host.settings, this.host.snapshot.catalog.models));
    this.clearConfirmations();
  }

  // The FFmpeg notice.

  offerFfmpegForProbeFailure(data: WorkerEnvelope["data"]) {
    if (!probeNeedsFfmpeg(data) || (this.host.settings.external_ffmpeg_path ?? "").trim()) return;
    const path = typeof data.media_path === "string" ? data.media_path : "";
    const notice = this.ffmpegNotice;
    if (notice?.context === "open") {
      if (path && !notice.paths.includes(path)) this.ffmpegNotice = { ...notice, paths: [...notice.paths, path] };
    } else if (!notice) {
      this.ffmpegNotice = { context: "open", paths: path ? [path] : [] };
    }
  }

  closeFfmpegNotice() {
    this.ffmpegNotice = null;
  }

  async useChosenFfmpeg(path: string) {
    const notice = this.ffmpegNotice;
    this.ffmpegNotice = null;
    if (this.host.locked) {
      this.host.showModal(
        "Settings are locked",
        "Wait for the running job to finish, then select FFmpeg under Advanced settings → Video.",
      );
      return;
    }
    const settings = { ...this.host.settings, external_ffmpeg_path: path };
    this.host.setSettingsCopy(settings);
    if (this.api.isDesktopShell()) {
      try {
        await this.api.saveSettings(settings);
      } catch (error) {
        this.host.showModal("Could not save settings", errorText(error));
        return;
      }
    }
    if (notice?.context === "open") {
      for (const item of this.host.snapshot.media) {
        if (item.probe_status === "failed" && (notice.paths.includes(item.path) || item.kind === "video")) {
          await this.api.probePath(item.path).catch((error: unknown) => console.error("Could not re-inspect", item.path, error));
        }
      }
    }
    await this.host.refreshState();
  }

  /** The label of the effective quality shown in the heading and the library. */
  static qualityLabel(quality: Quality): string {
    return quality === "best" ? "Best" : quality === "quick" ? "Quick" : "Custom";
  }
}
