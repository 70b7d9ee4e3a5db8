// The preview stage's view state: the comparison view, the M peek, the split position, zoom and
// pan, and the operations the shell and the native menu call. The stage component measures the
// canvas and feeds it in; the progressive tile preview lives here too so that the shell can
// route engine messages to it whether or not the picture is on screen.
import type { VideoPlayback } from "../backend/api";
import type { MediaItem } from "../records/records";
import {
  clampPan,
  fitStageSize,
  panLimits,
  splitGeometry,
  zoomAboutPoint,
  zoomLimits,
  type Point,
  type Size,
} from "./geometry";
import { ProgressivePreview, type TileContext } from "./progressive.svelte";

export type ComparisonView = "original" | "split" | "enhanced";

/** What a shown video player answers for the stage's view operations. */
export interface PlayerViewControl {
  fitView(): void;
  actualSize(): void;
}

export interface PreviewServices {
  isDesktopShell(): boolean;
  probePath(path: string): Promise<unknown>;
}

export const WHEEL_STEP = 1.12;
export const BUTTON_STEP = 1.25;

const atLeastOne = (value: number) => (Number.isFinite(value) && value >= 1 ? value : 1);

export class PreviewState {
  view = $state<ComparisonView>("split");
  peek = $state(false);
  splitPercent = $state(50);
  zoom = $state(1);
  pan = $state<Point>({ x: 0, y: 0 });
  canvas = $state<Size>({ width: 1, height: 1 });
  natural = $state<Size>({ width: 1, height: 1 });
  measured = false;
  /** Device pixels per CSS pixel, set by the stage when it measures. */
  pixelRatio = 1;
  /** Set by the stage: a result picture or a prepared enhanced video exists. */
  comparisonAvailable = $state(false);
  /** The prepared playable copies of the selected video; the stage then shows the player. */
  playback = $state.raw<VideoPlayback | null>(null);
  /** The video player registers itself here while it is shown. */
  player: PlayerViewControl | null = null;
  /** Set by the stage: measure the canvas again after the next rendering tick. */
  remeasure: (() => void) | null = null;
  /** The item a re-inspection was last asked for. */
  refreshGuard = "";
  readonly progressive: ProgressivePreview;

  fitted = $derived(fitStageSize(this.canvas, this.natural));
  limits = $derived(zoomLimits(this.natural, this.fitted));
  panLimits = $derived(panLimits(this.canvas, this.fitted, this.zoom));
  effectiveView = $derived<ComparisonView>(this.peek ? "original" : this.view);
  split = $derived(splitGeometry(this.canvas, this.fitted, this.zoom, this.pan, this.splitPercent));

  constructor(
    private services: PreviewServices,
    tileContext: () => TileContext,
    now?: () => number,
  ) {
    this.progressive = new ProgressivePreview(
      () => ({ ...tileContext(), displayBound: this.displayBound() }),
      now,
    );
  }

  /** Takes a new canvas size (and the source size when known), keeping zoom and pan in bounds. */
  measure(canvas: Size, options: { source?: Size; resetZoom?: boolean } = {}) {
    this.canvas = { width: atLeastOne(canvas.width), height: atLeastOne(canvas.height) };
    if (options.source) this.natural = { width: atLeastOne(options.source.width), height: atLeastOne(options.source.height) };
    this.measured = true;
    const limits = this.limits;
    if (options.resetZoom) this.zoom = 1;
    this.zoom = Math.min(limits.maximum, Math.max(limits.minimum, this.zoom));
    if (this.zoom === 1 && options.resetZoom) this.pan = { x: 0, y: 0 };
    this.pan = clampPan(this.pan, this.panLimits);
  }

  zoomTo(next: number, point?: Point | null) {
    const state = zoomAboutPoint({ zoom: this.zoom, pan: this.pan }, next, {
      canvas: this.measured ? this.canvas : null,
      fitted: this.fitted,
      limits: this.limits,
      point,
    });
    this.zoom = state.zoom;
    this.pan = state.pan;
  }

  panTo(pan: Point) {
    this.pan = clampPan(pan, this.panLimits);
  }

  fitView() {
    this.zoom = 1;
    this.pan = { x: 0, y: 0 };
    this.player?.fitView();
    this.remeasure?.();
  }

  actualSize() {
    if (this.player) this.player.actualSize();
    else this.zoomTo(this.limits.oneToOne);
  }

  setComparisonView(view: ComparisonView) {
    if (this.comparisonAvailable) this.view = view;
  }

  resetView() {
    this.splitPercent = 50;
    this.view = "split";
    this.fitView();
  }

  allowPreviewRetry() {
    this.refreshGuard = "";
  }

  /** The fitted picture's longest side in device pixels, 0 before the canvas is measured. */
  displayBound() {
    if (!this.measured) return 0;
    return Math.max(this.fitted.width, this.fitted.height) * this.pixelRatio;
  }

  /** Asks once per item for a new inspection of a ready item that came without a picture. */
  refreshPreview(item: MediaItem) {
    if (!this.services.isDesktopShell() || this.refreshGuard === item.id) return;
    this.refreshGuard = item.id;
    this.services.probePath(item.path).catch((error: unknown) => {
      console.error("Could not refresh the selected media preview", error);
    });
  }
}

/** Whether an M key press may start the peek: not while typing or inside a modal dialog. */
export function peekAllowed(event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey">, focused: Element | null) {
  if (event.key !== "m" && event.key !== "M") return false;
  if (event.metaKey || event.ctrlKey || event.altKey) return false;
  if (!focused) return true;
  if (focused.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])")) return false;
  if (focused instanceof HTMLElement && focused.isContentEditable) return false;
  return !focused.closest("dialog[open], [aria-modal='true']");
}
