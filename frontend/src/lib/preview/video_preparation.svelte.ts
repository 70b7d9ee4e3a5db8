// Asking the back end for playable copies of the selected video (and its finished output), with
// progress, cancelling and one retry with compatible copies when the player cannot play a file.
// Answers and progress count only while their request is the one in flight, the same item is
// still selected and the stage still exists.
import type { Unlisten } from "../backend/backend";
import type { VideoPlayback } from "../backend/api";
import type { MediaItem } from "../records/records";

export interface VideoPreparationServices {
  isDesktopShell(): boolean;
  prepareVideoComparison(mediaId: string, requestId: string, forceCompatible: boolean): Promise<VideoPlayback>;
  cancelVideoComparison(requestId: string): Promise<unknown>;
  listenVideoComparisonProgress(handler: (progress: unknown) => void): Promise<Unlisten>;
}

export interface VideoProgress {
  request_id: string;
  media_id: string;
  stage?: string;
  frame?: number;
  total?: number;
}

export interface PreparationClock {
  now(): number;
  every(ms: number, tick: () => void): () => void;
  uuid(): string;
}

const SOURCE_SUFFIX = ":source";

/** Which comparison the selected item asks for; empty when none should be prepared. */
export function videoComparisonKey(item: MediaItem | null, completedVideoOutput: string, processing: boolean): string {
  if (!item || item.kind !== "video") return "";
  if (completedVideoOutput) return `${item.id}:${completedVideoOutput}`;
  if (processing || item.probe_status !== "ready") return "";
  return `${item.id}${SOURCE_SUFFIX}`;
}

/** The line the preparation bar shows. */
export function preparationText(progress: VideoProgress | null, elapsed: number): string {
  let text = `${progress?.stage || "Preparing video comparison…"} · ${elapsed}s`;
  if (progress) {
    const frame = Number(progress.frame ?? 0);
    const total = Number(progress.total ?? 0);
    text += ` · ${frame}${total > 0 ? ` / ~${total} frames` : " frames"}`;
  }
  return text;
}

function isProgress(value: unknown): value is VideoProgress {
  return typeof value === "object" && value !== null && "request_id" in value && "media_id" in value;
}

function uuidV4(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const realClock: PreparationClock = {
  now: () => Date.now(),
  every: (ms, tick) => {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  },
  uuid: uuidV4,
};

export class VideoPreparation {
  key = $state("");
  playback = $state.raw<VideoPlayback | null>(null);
  preparing = $state(false);
  elapsed = $state(0);
  progress = $state.raw<VideoProgress | null>(null);
  loadError = $state("");
  /** The request in flight; empty when none. */
  requestId = "";
  private retryUsed = false;
  private startedAt = 0;
  private stopTicking: (() => void) | null = null;
  private subscription: Promise<void> | null = null;
  private unlisten: Unlisten | null = null;
  private removed = false;

  statusText = $derived(preparationText(this.progress, this.elapsed));

  constructor(
    private services: VideoPreparationServices,
    /** The id of the selected item right now (empty when none). */
    private selectedId: () => string,
    private clock: PreparationClock = realClock,
  ) {}

  /** Prepares the key when it differs from the current one. */
  follow(key: string) {
    if (key !== this.key) this.prepare(key, false);
  }

  prepare(key: string, forceCompatible: boolean) {
    if (this.removed) return;
    this.cancelInFlight();
    this.key = key;
    this.playback = null;
    this.loadError = "";
    this.progress = null;
    this.setPreparing(false);
    if (!forceCompatible) this.retryUsed = false;
    const mediaId = this.selectedId();
    if (!key || !this.services.isDesktopShell() || !mediaId) return;

    const requestId = this.clock.uuid();
    this.requestId = requestId;
    this.startedAt = this.clock.now();
    this.elapsed = 0;
    this.setPreparing(true);
    const current = () => !this.removed && this.requestId === requestId && this.selectedId() === mediaId;
    void this.subscribe()
      .then(() => this.services.prepareVideoComparison(mediaId, requestId, forceCompatible))
      .then(
        (playback) => {
          if (current()) this.playback = playback;
        },
        (error: unknown) => {
          if (!current()) return;
          const subject = key.endsWith(SOURCE_SUFFIX) ? "Video playback" : "Completed video comparison";
          this.loadError = `${subject} is unavailable: ${error instanceof Error ? error.message : String(error)}`;
        },
      )
      .finally(() => {
        if (this.requestId === requestId) this.setPreparing(false);
      });
  }

  /** "Cancel preview": stop waiting and tell the back end to stop converting. */
  cancel() {
    const requestId = this.requestId;
    this.requestId = "";
    this.setPreparing(false);
    this.loadError = this.key.endsWith(SOURCE_SUFFIX)
      ? "Playback conversion cancelled."
      : "Playback conversion cancelled. Your saved export is still available.";
    if (requestId) this.services.cancelVideoComparison(requestId).catch(() => {});
  }

  /** "Retry comparison": the same key again, not forced. */
  retry() {
    this.prepare(this.key, false);
  }

  /** The player cannot play a file: once per key, ask for compatible copies. */
  compatibilityNeeded() {
    if (this.retryUsed || !this.key) return;
    this.retryUsed = true;
    this.prepare(this.key, true);
  }

  /** The stage goes away: cancel what is in flight and stop listening. */
  dispose() {
    this.cancelInFlight();
    this.removed = true;
    this.setPreparing(false);
    this.unlisten?.();
    this.unlisten = null;
  }

  private cancelInFlight() {
    const requestId = this.requestId;
    this.requestId = "";
    if (requestId) this.services.cancelVideoComparison(requestId).catch(() => {});
  }

  private setPreparing(on: boolean) {
    this.preparing = on;
    this.stopTicking?.();
    this.stopTicking = null;
    if (on) {
      this.stopTicking = this.clock.every(1000, () => {
        this.elapsed = Math.max(0, Math.floor((this.clock.now() - this.startedAt) / 1000));
      });
    }
  }

  // One subscription for the stage's whole life, in place before the first request.
  private subscribe(): Promise<void> {
    this.subscription ??= this.services
      .listenVideoComparisonProgress((payload) => this.onProgress(payload))
      .then(
        (unlisten) => {
          if (this.removed) unlisten();
          else this.unlisten = unlisten;
        },
        (error: unknown) => {
          // The next preparation tries again.
          this.subscription = null;
          throw error;
        },
      );
    return this.subscription;
  }

  private onProgress(payload: unknown) {
    if (!this.preparing || !isProgress(payload)) return;
    if (payload.request_id !== this.requestId || payload.media_id !== this.selectedId()) return;
    this.progress = payload;
  }
}
