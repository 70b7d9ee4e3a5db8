// Zoom, pan and before/after split geometry shared by the picture stage and the video player.
// Everything here is pure: sizes in CSS pixels, pan as the picture centre's offset from the
// canvas centre, split positions in percent of the canvas width.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface ZoomLimits {
  minimum: number;
  maximum: number;
  /** The zoom at which one source pixel covers one screen pixel, unclamped. */
  actual: number;
  /** `actual` held within [minimum, maximum]: what the "1:1" control zooms to. */
  oneToOne: number;
}

export interface SplitGeometry {
  /** The line's x in canvas pixels. */
  x: number;
  /** The line's x in percent of the canvas width. */
  percent: number;
  /** The visible part of the displayed picture, clipped to the canvas. */
  left: number;
  right: number;
  top: number;
  bottom: number;
  handleY: number;
  /** The line's place across the whole displayed picture, 0..100. */
  imagePercent: number;
  /** The share of the visible picture right of the line, 0..100. */
  enhancedPercent: number;
}

/** The space kept around a fitted picture, in pixels per dimension. */
export const STAGE_INSET = 56;
const HANDLE_MARGIN = 19;
const MAX_ZOOM = 64;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const dimension = (value: number) => (Number.isFinite(value) && value > 0 ? value : 1);
const sized = (size: Size): Size => ({ width: dimension(size.width), height: dimension(size.height) });

export function fitStageSize(canvas: Size, source: Size): Size {
  const area = sized(canvas);
  const image = sized(source);
  const spaceWidth = Math.max(1, area.width - STAGE_INSET);
  const spaceHeight = Math.max(1, area.height - STAGE_INSET);
  const scale = Math.min(spaceWidth / image.width, spaceHeight / image.height);
  return { width: Math.max(1, image.width * scale), height: Math.max(1, image.height * scale) };
}

export function zoomLimits(source: Size, fitted: Size): ZoomLimits {
  const image = sized(source);
  const fit = sized(fitted);
  const actual = Math.max(image.width / fit.width, image.height / fit.height);
  const minimum = Math.min(1, actual);
  const maximum = Math.min(MAX_ZOOM, Math.max(8, 2 * actual));
  return { minimum, maximum, actual, oneToOne: clamp(actual, minimum, maximum) };
}

export function panLimits(canvas: Size, fitted: Size, zoom: number): Point {
  const area = sized(canvas);
  const fit = sized(fitted);
  return {
    x: Math.max(0, (fit.width * zoom - area.width) / 2),
    y: Math.max(0, (fit.height * zoom - area.height) / 2),
  };
}

export function clampPan(pan: Point, limits: Point): Point {
  return { x: clamp(pan.x, -limits.x, limits.x), y: clamp(pan.y, -limits.y, limits.y) };
}

export function canPan(limits: Point): boolean {
  return limits.x > 0 || limits.y > 0;
}

export interface ZoomState {
  zoom: number;
  pan: Point;
}

export interface ZoomRequest {
  /** Null while the canvas has not been measured. */
  canvas: Size | null;
  fitted: Size;
  limits: Pick<ZoomLimits, "minimum" | "maximum">;
  /** In canvas pixels from its top left corner; the canvas centre when absent. */
  point?: Point | null;
}

/** The zoom and pan after asking for `nextZoom`, keeping the point under the pointer fixed. */
export function zoomAboutPoint(current: ZoomState, nextZoom: number, request: ZoomRequest): ZoomState {
  const zoom = clamp(nextZoom, request.limits.minimum, request.limits.maximum);
  if (zoom === current.zoom) return current;
  if (zoom === 1 || !request.canvas) return { zoom, pan: { x: 0, y: 0 } };
  const canvas = sized(request.canvas);
  const point = request.point
    ? { x: request.point.x - canvas.width / 2, y: request.point.y - canvas.height / 2 }
    : { x: 0, y: 0 };
  const ratio = zoom / current.zoom;
  const pan = {
    x: point.x - (point.x - current.pan.x) * ratio,
    y: point.y - (point.y - current.pan.y) * ratio,
  };
  return { zoom, pan: clampPan(pan, panLimits(canvas, request.fitted, zoom)) };
}

export function splitGeometry(canvas: Size, fitted: Size, zoom: number, pan: Point, percent: number): SplitGeometry {
  const area = sized(canvas);
  const fit = sized(fitted);
  const shownWidth = fit.width * zoom;
  const shownHeight = fit.height * zoom;
  const imageLeft = area.width / 2 + pan.x - shownWidth / 2;
  const imageTop = area.height / 2 + pan.y - shownHeight / 2;
  const left = clamp(imageLeft, 0, area.width);
  const right = clamp(imageLeft + shownWidth, left, area.width);
  const top = clamp(imageTop, 0, area.height);
  const bottom = clamp(imageTop + shownHeight, top, area.height);
  const wanted = (area.width * (Number.isFinite(percent) ? percent : 50)) / 100;
  const x = clamp(wanted, left, right);
  const visibleHeight = bottom - top;
  const handleY =
    visibleHeight >= 2 * HANDLE_MARGIN
      ? clamp(area.height / 2, top + HANDLE_MARGIN, bottom - HANDLE_MARGIN)
      : (top + bottom) / 2;
  const visibleWidth = right - left;
  return {
    x,
    percent: (x / area.width) * 100,
    left,
    right,
    top,
    bottom,
    handleY,
    imagePercent: shownWidth > 0 ? clamp(((x - imageLeft) / shownWidth) * 100, 0, 100) : 0,
    enhancedPercent: visibleWidth > 0 ? ((right - x) / visibleWidth) * 100 : 0,
  };
}

/** The split position for a pointer at `pointerX` (client pixels) over a canvas starting at `canvasLeft`. */
export function splitPercentFromPointer(
  pointerX: number,
  canvasLeft: number,
  canvas: Size,
  fitted: Size,
  zoom: number,
  pan: Point,
): number {
  const width = Math.max(1, dimension(canvas.width));
  const raw = clamp(((pointerX - canvasLeft) / width) * 100, 0, 100);
  return splitGeometry(canvas, fitted, zoom, pan, raw).percent;
}

const KEY_STEPS: Record<string, number> = {
  ArrowLeft: -1,
  ArrowDown: -1,
  ArrowRight: 1,
  ArrowUp: 1,
  PageDown: -10,
  PageUp: 10,
};

/** The stepped value for a slider key, or null for a key the slider does not answer. */
export function splitKeyStep(value: number, key: string): number | null {
  if (key === "Home") return 0;
  if (key === "End") return 100;
  const step = KEY_STEPS[key];
  if (step === undefined) return null;
  return clamp(value + step, 0, 100);
}

/** The split position after a slider key, stepping the line's place across the visible picture. */
export function splitPercentFromKey(geometry: SplitGeometry, canvas: Size, key: string): number | null {
  const next = splitKeyStep(100 - geometry.enhancedPercent, key);
  if (next === null) return null;
  const x = geometry.left + ((geometry.right - geometry.left) * next) / 100;
  return (x / dimension(canvas.width)) * 100;
}
