// The native menu's items, carried out on the page. The menu's accelerators arrive here too:
// the page registers no keyboard shortcuts of its own for them.
import type { DeviceInfo, Recipe } from "../records/records";

export type ComparisonView = "original" | "split" | "enhanced";
export type ModalKind = "message" | "performance" | "integrations";

/**
 * Everything a menu item acts on. The composition root fills it from the shell, the inspector
 * and the regions that own the preview stage, the diagnostics dialogs and the update dialog.
 */
export interface MenuTargets {
  /** A dialog shows over the window. */
  dialogShowing(): boolean;
  recipes(): Recipe[];
  /** A start is in flight or a job is active: the settings cannot change. */
  settingsLocked(): boolean;
  applyRecipe(recipe: Recipe): void;
  addFiles(): Promise<void>;
  addFolder(): Promise<void>;
  openOutputDirectory(): Promise<unknown>;
  clearMedia(): Promise<unknown>;
  refreshState(): Promise<void>;
  canStartNow(): boolean;
  canDownloadThenStart(): boolean;
  scopeText(): string;
  /** While a queue runs: the label of the button that adds the current choices to it, if it can. */
  addToQueueLabel(): string;
  startProcessing(): Promise<void>;
  downloadPlanThenStart(): Promise<void>;
  planDownloadRunning(): boolean;
  cancelPlanDownload(): Promise<void>;
  cancelJobs(): Promise<unknown>;
  integrationStatus(): Promise<unknown>;
  /** Hands the status to the System Integrations dialog's body. */
  setIntegrationStatus(status: unknown): void;
  applyQualityPreset(quality: "quick" | "best"): void;
  fitView(): void;
  actualSize(): void;
  setComparisonView(view: ComparisonView): void;
  refreshCapabilities(): Promise<unknown>;
  scheduleRefresh(): void;
  devices(): DeviceInfo[];
  benchmarkDevice(): string;
  setBenchmarkDevice(id: string): void;
  openModelLibrary(slot: "browse"): void;
  /** Opens the Software Update dialog. */
  openUpdateDialog(): void;
  showModal(title: string, message: string, kind?: ModalKind): void;
}

export const RECIPE_ITEM_PREFIX = "preset.recipe.";

export const PERFORMANCE_MESSAGE =
  "Live values come from the isolated inference worker. Temperature is shown only when a supported backend reports it.";

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/** The benchmark's default device: the first that is not the CPU, else the CPU. */
export function defaultBenchmarkDevice(devices: DeviceInfo[]): string {
  return devices.find((device) => device.id !== "cpu")?.id ?? "cpu";
}

/** What a recipe or preset chosen from the menu while the settings are locked answers. */
export const LOCKED_TITLE = "Settings are locked";
export const lockedMessage = (what: string) => `Finish or cancel the current queue before applying ${what}.`;

function summaryOf(status: unknown): string {
  const summary = status && typeof status === "object" ? (status as { summary?: unknown }).summary : undefined;
  return typeof summary === "string" ? summary : "";
}

/**
 * The items that change the media or the choices of the next start, or start work. While a
 * dialog shows they do nothing, as the window beneath it takes no presses: what they would
 * change lies hidden under the dialog. The other items (cancelling, opening a folder, the view,
 * the other dialogs) still act.
 */
export function changesWork(id: string): boolean {
  return (
    id.startsWith(RECIPE_ITEM_PREFIX) ||
    ["file.add-media", "file.add-folder", "file.clear", "file.start", "preset.quick", "preset.best"].includes(id)
  );
}

/** Why Start Processing starts nothing: the scope text, and while a queue runs how to add to it. */
function cannotStartText(t: MenuTargets): string {
  const add = t.addToQueueLabel();
  return add ? `${t.scopeText()} A queue is running; add to it with “${add}”.` : t.scopeText();
}

async function act(id: string, t: MenuTargets): Promise<void> {
  if (changesWork(id) && t.dialogShowing()) return;
  if (id.startsWith(RECIPE_ITEM_PREFIX)) {
    const recipeId = id.slice(RECIPE_ITEM_PREFIX.length);
    const recipe = t.recipes().find((candidate) => candidate.id === recipeId);
    if (!recipe) return;
    // The inspector's own list is inert meanwhile; the menu's items say why nothing changes.
    if (t.settingsLocked()) t.showModal(LOCKED_TITLE, lockedMessage(`“${recipe.name}”`));
    else t.applyRecipe(recipe);
    return;
  }
  switch (id) {
    case "file.add-media":
      return t.addFiles();
    case "file.add-folder":
      return t.addFolder();
    case "file.open-output":
      await t.openOutputDirectory();
      return;
    case "file.clear":
      await t.clearMedia();
      return t.refreshState();
    case "file.start":
      if (t.canStartNow()) return t.startProcessing();
      if (t.canDownloadThenStart()) return t.downloadPlanThenStart();
      t.showModal("Cannot start yet", cannotStartText(t));
      return;
    case "file.cancel":
      // The back end's "state-changed" follows a cancel; no refresh of our own.
      if (t.planDownloadRunning()) return t.cancelPlanDownload();
      await t.cancelJobs();
      return;
    case "file.integrations": {
      const status = await t.integrationStatus();
      t.setIntegrationStatus(status);
      t.showModal("System Integrations", summaryOf(status), "integrations");
      return;
    }
    case "preset.quick":
    case "preset.best": {
      const quality = id === "preset.quick" ? "quick" : "best";
      if (t.settingsLocked()) t.showModal(LOCKED_TITLE, lockedMessage(quality === "quick" ? "Quick" : "Best"));
      else t.applyQualityPreset(quality);
      return;
    }
    case "view.fit":
      return t.fitView();
    case "view.actual":
      return t.actualSize();
    case "view.compare-original":
      return t.setComparisonView("original");
    case "view.compare-split":
      return t.setComparisonView("split");
    case "view.compare-enhanced":
      return t.setComparisonView("enhanced");
    case "view.refresh-hardware":
      await t.refreshCapabilities();
      return t.scheduleRefresh();
    case "view.performance":
      if (!t.benchmarkDevice()) t.setBenchmarkDevice(defaultBenchmarkDevice(t.devices()));
      t.showModal("Performance & Diagnostics", PERFORMANCE_MESSAGE, "performance");
      return;
    case "view.models":
      return t.openModelLibrary("browse");
    case "app.updates":
      return t.openUpdateDialog();
  }
  // Any other item is not the page's.
}

/** Carries out one native menu item; a refusal shows in the modal. */
export async function onNativeMenuAction(id: string, targets: MenuTargets): Promise<void> {
  try {
    await act(id, targets);
  } catch (error) {
    targets.showModal("Native action failed", errorText(error));
  }
}
