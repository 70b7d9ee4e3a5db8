// Launch requests from the command line, the file manager's entries and later starts of the
// program: each adds its files, selects the first item it names, applies its preset and
// recipe, saves the settings and may ask for an automatic start of what it names, which waits
// for the items' probes and the engine.
import { queueRunning, type AppSnapshot, type LaunchIntent, type MediaItem, type Recipe, type UiSettings } from "../records/records";

export type { LaunchIntent };

/** Requests that arrive this close together start as one batch. */
export const AUTO_START_COLLECT_MS = 300;

/** What applying a request needs of the bridge, the shell and the inspector. */
export interface LaunchPage {
  isDesktopShell(): boolean;
  takeLaunchIntents(): Promise<LaunchIntent[]>;
  addMedia(paths: string[], replace: boolean): Promise<unknown>;
  selectMedia(id: string): Promise<unknown>;
  saveSettings(settings: UiSettings): Promise<unknown>;
  snapshot(): AppSnapshot;
  selectedItem(): MediaItem | null;
  /** The narrow layout shows the preview. */
  showPreview(): void;
  refreshState(): Promise<void>;
  updateSettings(change: Partial<UiSettings>): void;
  showModal(title: string, message: string): void;
  syncTaskToMedia(): void | Promise<void>;
  applyQualityPreset(quality: "quick" | "best"): void;
  applyRecipe(recipe: Recipe): void;
  startProcessing(mediaIds: string[]): Promise<void>;
  startEditing(): Promise<void>;
  ffmpegNoticeOpen(): boolean;
  /** The chosen model, HDR choice, face companion and pre-processing model are ready. */
  startConditionsHold(): boolean;
}

const isVideo = (item: MediaItem) => item.kind === "video";

/** Whether an item can be processed with the task: videos only by "video", images by any other. */
export function kindFitsTask(item: MediaItem, task: string): boolean {
  return task !== "" && isVideo(item) === (task === "video");
}

/** The saved recipe a request names, matched without regard to letter case. */
export function findRecipeByName(recipes: Recipe[], name: string): Recipe | null {
  const wanted = name.toLowerCase();
  return recipes.find((recipe) => recipe.name.toLowerCase() === wanted) ?? null;
}

// A path as a comparable key. The native side hands launch paths over resolved as the items'
// paths are stored (links followed), so what is left to even out is spelling: "." and ".."
// steps and repeated separators; Windows paths take either separator and ignore letter case.
function pathKey(path: string): string {
  const windows = /^[A-Za-z]:[\\/]|^[\\/]{2}/.test(path);
  // The first piece is the root: empty for "/", the drive for "C:\".
  const [root, ...rest] = path.split(windows ? /[\\/]+/ : /\/+/);
  const steps: string[] = [];
  for (const step of rest) {
    if (step === "" || step === ".") continue;
    if (step === "..") steps.pop();
    else steps.push(step);
  }
  const key = [root, ...steps].join("/");
  return windows ? key.toLowerCase() : key;
}

function parentKey(key: string): string {
  return key.slice(0, Math.max(0, key.lastIndexOf("/")));
}

/**
 * The listed items a request names, in list order: an item whose path is one of the files, or
 * that lies directly in one of them (a folder adds the media right inside it).
 */
export function itemsNamedBy(media: MediaItem[], files: string[]): MediaItem[] {
  // A local lookup table: a request may name thousands of files.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity
  const named = new Set(files.map(pathKey));
  return media.filter((item) => {
    const key = pathKey(item.path);
    return named.has(key) || named.has(parentKey(key));
  });
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function mixed(items: MediaItem[]): boolean {
  return items.some(isVideo) && items.some((item) => !isVideo(item));
}

/** Called once the start by hand that disarmed its items is answered; true when it was refused. */
export type SettleDisarm = (refused: boolean) => void;

export class LaunchState {
  /** Media ids of auto-start requests of the last 300 ms, first-seen order. */
  collecting = $state<string[]>([]);
  /** Media ids waiting for their probes and the engine. */
  armed = $state<string[]>([]);
  draining = $state(false);
  /** What starts by hand took from the two sets, until each start is answered. */
  private held: { collecting: string[]; armed: string[] }[] = [];
  private again = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private page: LaunchPage,
    private onReceived: (intents: LaunchIntent[]) => void = () => {},
  ) {}

  async drainLaunchIntents() {
    if (!this.page.isDesktopShell()) return;
    // One drain at a time; a request that arrives meanwhile asks for one more round, so one
    // queued while the last take was answering empty is not left behind.
    if (this.draining) {
      this.again = true;
      return;
    }
    this.draining = true;
    try {
      do {
        this.again = false;
        for (;;) {
          const intents = await this.page.takeLaunchIntents();
          if (intents.length === 0) break;
          this.onReceived(intents);
          // The take emptied the back end's queue: one refused request must not cost the others
          // their files, so each is applied on its own.
          for (const intent of intents) {
            try {
              await this.applyLaunchIntent(intent);
            } catch (error) {
              this.page.showModal("Could not open requested media", errorText(error));
            }
          }
        }
      } while (this.again);
    } catch (error) {
      this.page.showModal("Could not open requested media", errorText(error));
    } finally {
      this.draining = false;
    }
  }

  /** Applies one request; a refusal of any of its commands is thrown to the caller. */
  async applyLaunchIntent(intent: LaunchIntent) {
    const page = this.page;
    const before = page.snapshot().media.map((item) => item.id);
    if (intent.files.length > 0) {
      await page.addMedia(intent.files, false);
      page.showPreview();
      await page.refreshState();
    }
    // What the request names: its new items, and the listed items with its paths (a path as
    // given may be spelled otherwise than the stored one, but a new item is always its own).
    // eslint-disable-next-line svelte/prefer-svelte-reactivity
    const listedBefore = new Set(before);
    const named = () => {
      const { media } = page.snapshot();
      // eslint-disable-next-line svelte/prefer-svelte-reactivity
      const matching = new Set(itemsNamedBy(media, intent.files));
      return media.filter((item) => matching.has(item) || !listedBefore.has(item.id));
    };
    const added = page.snapshot().media.filter((item) => !listedBefore.has(item.id));
    // The first new item is shown; a request that only names listed items shows the first of
    // them, so the view, the task and an edit follow the file that was asked for.
    const shown = added[0] ?? named()[0];
    if (shown && shown.id !== page.selectedItem()?.id) {
      await page.selectMedia(shown.id);
      await page.refreshState();
    }
    await page.syncTaskToMedia();
    if (intent.preset === "quick" || intent.preset === "best") page.applyQualityPreset(intent.preset);
    if (intent.recipe) {
      const recipe = findRecipeByName(page.snapshot().recipes, intent.recipe);
      if (!recipe) {
        // Only this request's automatic start is dropped; others still collecting keep theirs.
        page.showModal("Recipe not found", `No saved recipe named “${intent.recipe}” exists.`);
        return;
      }
      page.applyRecipe(recipe);
    }
    await page.saveSettings(page.snapshot().settings);
    if (!intent.auto_start) return;

    const { settings, media } = page.snapshot();
    const selected = page.selectedItem();
    // A request that names files starts those and nothing else; only one without files falls
    // back to the batch or the selection.
    const candidates =
      intent.files.length > 0
        ? named()
        : settings.batch_mode
          ? media.filter((item) => kindFitsTask(item, settings.task))
          : selected
            ? [selected]
            : [];
    if (candidates.length === 0) {
      page.showModal("Nothing to start", "The launch request did not contain compatible media.");
      return;
    }
    if (mixed(candidates)) {
      page.showModal(
        "Mixed media needs two runs",
        "Images and videos use different tasks. They were added safely; choose one media type and start it from Brivane.",
      );
      return;
    }
    if (candidates.length > 1) {
      page.updateSettings({ batch_mode: true });
      await page.saveSettings(page.snapshot().settings);
    }
    const collecting = [...this.collecting];
    for (const item of candidates) if (!collecting.includes(item.id)) collecting.push(item.id);
    this.collecting = collecting;
    if (collecting.length > 1 && !page.snapshot().settings.batch_mode) page.updateSettings({ batch_mode: true });
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      // Items of an earlier request may still wait for their probes or the engine: they keep
      // waiting beside this request's, and each starts once.
      const armed = [...this.armed];
      for (const id of this.collecting) if (!armed.includes(id)) armed.push(id);
      this.armed = armed;
      this.collecting = [];
      if (armed.length > 1 && !page.snapshot().settings.batch_mode) page.updateSettings({ batch_mode: true });
      this.tryAutoStart();
    }, AUTO_START_COLLECT_MS);
  }

  /** Starts the armed items once they are probed and the engine can take them. */
  tryAutoStart() {
    const armed = this.armed;
    if (armed.length === 0) return;
    const page = this.page;
    const snapshot = page.snapshot();
    const items = snapshot.media.filter((item) => armed.includes(item.id));
    if (items.length < armed.length || items.some((item) => item.probe_status === "pending")) return;
    const task = snapshot.settings.task;
    if (items.some((item) => item.probe_status === "failed")) {
      this.armed = [];
      if (!page.ffmpegNoticeOpen()) {
        page.showModal(
          "Could not inspect requested media",
          "At least one file could not be read, so automatic processing was cancelled.",
        );
      }
      return;
    }
    if (mixed(items)) {
      this.armed = [];
      page.showModal(
        "Mixed media needs two runs",
        "Images and videos use different tasks. They remain in the media list; choose one type and start it from Brivane.",
      );
      return;
    }
    if (items.some((item) => !kindFitsTask(item, task))) {
      this.armed = [];
      page.showModal(
        "Task does not match the requested media",
        "The files remain in Brivane. Choose a compatible task or recipe, then start them manually.",
      );
      return;
    }
    const { runtime } = snapshot;
    const canStart =
      items.every((item) => item.probe_status === "ready") &&
      runtime.worker === "ready" &&
      // Not between two jobs of a running batch either: the automatic start waits for its end.
      !queueRunning(snapshot) &&
      page.startConditionsHold();
    if (!canStart) return;
    this.armed = [];
    if (task === "edit") void page.startEditing();
    else void page.startProcessing(armed);
  }

  /**
   * Forgets items that must not start on their own any more: started by hand, or taken out of
   * the list. The others keep waiting. A start by hand calls the answer once it is answered: a
   * refused one puts back what it took, but not the items started or taken out meanwhile.
   */
  disarm(ids: string[]): SettleDisarm {
    if (ids.length === 0) return () => {};
    for (const other of this.held) {
      other.collecting = other.collecting.filter((id) => !ids.includes(id));
      other.armed = other.armed.filter((id) => !ids.includes(id));
    }
    const taken = {
      collecting: this.collecting.filter((id) => ids.includes(id)),
      armed: this.armed.filter((id) => ids.includes(id)),
    };
    this.collecting = this.collecting.filter((id) => !ids.includes(id));
    this.armed = this.armed.filter((id) => !ids.includes(id));
    this.held.push(taken);
    return (refused) => {
      if (!this.held.includes(taken)) return;
      this.held = this.held.filter((other) => other !== taken);
      if (!refused) return;
      const listed = (id: string) => this.page.snapshot().media.some((item) => item.id === id);
      const collecting = taken.collecting.filter(listed);
      const armed = taken.armed.filter(listed);
      const waiting = (id: string) => this.collecting.includes(id) || this.armed.includes(id);
      // Items whose collection ended meanwhile wait with the armed ones.
      if (this.timer) this.collecting = [...this.collecting, ...collecting.filter((id) => !waiting(id))];
      else armed.push(...collecting);
      this.armed = [...this.armed, ...armed.filter((id) => !waiting(id))];
    };
  }

  cancelAutoStart() {
    this.held = [];
    this.collecting = [];
    this.armed = [];
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
