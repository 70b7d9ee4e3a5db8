// The tile-by-tile preview painted while the engine works on the selected item: which tile
// messages are drawn, in what order, and the canvas they are drawn on. Draws run one after
// another in a chain; each is tied to the generation it was queued in, so a reset ends every
// draw still waiting.
import { fitCanvasSize, tileCanvasRect, tileGridCell, tilePercentRect, type FillSurface } from "../format/tiles";
import type { Rect, Size, TileMessage } from "../format/tiles";

/** The drawing canvas, as far as the preview uses it. */
export interface TileSurface extends FillSurface {
  resize(size: Size): void;
  clear(): void;
  /** Resolves to something `drawImage` takes; rejects when the picture cannot be decoded. */
  decode(url: string): Promise<unknown>;
  drawImage(image: unknown, rect: Rect): void;
}

/** What the preview needs to know of the selected item. */
export interface TileContext {
  kind: string;
  width: number;
  height: number;
  previewUrl: string;
  /** The runtime's tile size in source pixels, 0 when not known. */
  activeTileSize: number;
  /** The shown picture's longest side in device pixels, 0 before the stage is measured. */
  displayBound?: number;
}

export interface TileBox extends Rect {
  visible: boolean;
}

type Message = Record<string, unknown>;

/** Completed tiles closer together than this are not drawn; the final result replaces them. */
export const TILE_INTERVAL_MS = 75;
export const MAX_PENDING_DRAWS = 3;
const MAX_CANVAS_SIDE = 1600;
const JPEG_PREFIX = "data:image/jpeg;base64,";

const finite = (value: unknown, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? value : fallback;
const text = (value: unknown) => (typeof value === "string" ? value : "");
const sameRect = (a: Rect, b: Rect) =>
  Math.abs(a.left - b.left) < 1e-6 &&
  Math.abs(a.top - b.top) < 1e-6 &&
  Math.abs(a.width - b.width) < 1e-6 &&
  Math.abs(a.height - b.height) < 1e-6;

export class ProgressivePreview {
  jobId = "";
  frameIndex = $state(-1);
  highestStage = 0;
  generation = 0;
  preparedSize: Size = { width: 0, height: 0 };
  /** The output picture's size the canvas was prepared for. */
  preparedImage: Size = { width: 0, height: 0 };
  canvasReady = $state(false);
  /** The dimmed tile grid's cell in percent of the picture, null when none is shown. */
  grid = $state<Size | null>(null);
  pendingDraws = $state(0);
  activeBox = $state<TileBox>({ left: 0, top: 0, width: 0, height: 0, visible: false });
  sourceFrame = $state<{ index: number; url: string }>({ index: -1, url: "" });
  /** Settles when every draw queued so far has ended. */
  chain: Promise<void> = Promise.resolve();
  private lastCompletedAt = -Infinity;
  private surface: TileSurface | null = null;

  constructor(
    private context: () => TileContext,
    private now: () => number = () => performance.now(),
  ) {}

  /** The canvas's longer side: the picture as shown in device pixels, within the cap. */
  private canvasBound() {
    const shown = this.context().displayBound ?? 0;
    return shown > 0 ? Math.min(MAX_CANVAS_SIDE, Math.ceil(shown)) : MAX_CANVAS_SIDE;
  }

  attach(surface: TileSurface | null) {
    this.surface = surface;
  }

  reset(jobId = "", frameIndex = -1) {
    if (jobId !== this.jobId || frameIndex !== this.sourceFrame.index) {
      this.sourceFrame = { index: -1, url: "" };
    }
    this.frameIndex = frameIndex;
    this.highestStage = 0;
    this.generation += 1;
    this.jobId = jobId;
    this.preparedSize = { width: 0, height: 0 };
    this.preparedImage = { width: 0, height: 0 };
    this.canvasReady = false;
    this.grid = null;
    this.pendingDraws = 0;
    this.lastCompletedAt = -Infinity;
    this.hideBox();
    this.chain = Promise.resolve();
    this.surface?.clear();
  }

  queueTile(message: Message, activeJobId: string) {
    const jobId = text(message.job_id);
    if (!jobId || jobId !== activeJobId) return;
    const phase = text(message.phase);
    const frame = finite(message.frame_index, -1);
    const stage = finite(message.stage_index, 0);
    if (jobId === this.jobId && stage < this.highestStage) return;
    if (stage > this.highestStage) {
      this.reset(jobId, frame);
      this.highestStage = stage;
    }
    if (frame >= 0 && frame < this.frameIndex) return;
    if (frame > this.frameIndex || phase === "reset") {
      this.reset(jobId, frame);
      this.highestStage = stage;
    }
    if (!this.jobId) this.jobId = jobId;
    if (jobId !== this.jobId) return;

    const tile = this.tileOf(message);
    if (phase === "started") {
      const rect = tilePercentRect(tile);
      if (rect) this.activeBox = { ...rect, visible: true };
      if (this.isPrepared()) return;
    }
    const image = text(message.jpeg_base64);
    if (phase === "completed" && !image) {
      this.hideBoxIfAt(tile);
      return;
    }
    if (phase === "completed") {
      const at = this.now();
      if (at - this.lastCompletedAt < TILE_INTERVAL_MS || this.pendingDraws >= MAX_PENDING_DRAWS) {
        // Not drawn, but finished all the same: the engine works elsewhere now.
        this.hideBoxIfAt(tile);
        return;
      }
      this.lastCompletedAt = at;
    } else if (this.pendingDraws >= MAX_PENDING_DRAWS) {
      return;
    }

    this.pendingDraws += 1;
    const generation = this.generation;
    this.chain = this.chain.then(async () => {
      try {
        await this.draw(message, tile, generation, jobId);
      } catch (error) {
        console.error("Could not draw progressive tile", error);
      } finally {
        if (this.generation === generation) this.pendingDraws = Math.max(0, this.pendingDraws - 1);
      }
    });
  }

  queueVideoSource(message: Message, activeJobId: string) {
    const jobId = text(message.job_id);
    const frame = finite(message.frame_index, -1);
    const image = text(message.jpeg_base64);
    if (jobId !== activeJobId || frame < 0 || frame < this.frameIndex || !image) return;
    if (jobId !== this.jobId || frame > this.frameIndex) this.reset(jobId, frame);
    this.sourceFrame = { index: frame, url: JPEG_PREFIX + image };
  }

  private tileOf(message: Message): TileMessage {
    const tile: TileMessage = {
      output_x: finite(message.output_x, 0),
      output_y: finite(message.output_y, 0),
      output_width: finite(message.output_width, 0),
      output_height: finite(message.output_height, 0),
      image_width: finite(message.image_width, 0),
      image_height: finite(message.image_height, 0),
    };
    const item = this.context();
    const cell = finite(message.active_tile_size, 0) || item.activeTileSize;
    if (cell > 0) {
      tile.grid_width = (cell * tile.image_width) / Math.max(1, item.width);
      tile.grid_height = (cell * tile.image_height) / Math.max(1, item.height);
    }
    return tile;
  }

  private isPrepared() {
    return this.preparedSize.width > 0 && this.preparedSize.height > 0;
  }

  private hideBox() {
    if (this.activeBox.visible) this.activeBox = { ...this.activeBox, visible: false };
  }

  // The box is placed and matched in the output picture's own pixels: the canvas is sized to the
  // picture on screen, and a tile's rectangle rounded to it would not match the box it started.
  private hideBoxIfAt(tile: TileMessage) {
    if (!this.activeBox.visible) return;
    const rect = tilePercentRect(tile);
    if (rect && sameRect(rect, this.activeBox)) this.hideBox();
  }

  private async draw(message: Message, tile: TileMessage, generation: number, jobId: string) {
    const alive = () => this.generation === generation && this.jobId === jobId;
    if (!alive() || !(tile.image_width > 0 && tile.image_height > 0)) return;
    const phase = text(message.phase);
    if (phase === "reset") {
      this.preparedSize = { width: 0, height: 0 };
      this.preparedImage = { width: 0, height: 0 };
      this.canvasReady = false;
      this.grid = null;
      this.hideBox();
      return;
    }
    await this.prepare(tile, Boolean(message.processing_stage), alive);
    if (!alive()) return;
    if (phase === "completed") {
      const surface = this.surface;
      const rect = tileCanvasRect(tile, this.preparedSize);
      if (surface && rect) {
        const picture = await surface.decode(JPEG_PREFIX + text(message.jpeg_base64));
        if (!alive()) return;
        surface.drawImage(picture, rect);
      }
      this.hideBoxIfAt(tile);
    }
  }

  private async prepare(tile: TileMessage, processingStage: boolean, alive: () => boolean) {
    // Once prepared for this picture the canvas keeps its size while the stage's size changes
    // (a resized window, a pane hidden and shown): a new canvas would lose the tiles drawn so far.
    const image = imageSize(tile);
    const prepared = this.preparedSize;
    if (
      this.preparedImage.width === image.width &&
      this.preparedImage.height === image.height &&
      prepared.width * prepared.height > 1
    ) {
      return;
    }
    const size = fitCanvasSize(image, this.canvasBound());
    const surface = this.surface;
    const item = this.context();
    if (surface) {
      // The source picture lies under the canvas at the same place, so the canvas stays clear
      // until tiles come: painting the preview into it would only make the compositor copy a
      // whole picture's worth of pixels. A preview that cannot be decoded gets the plain fill.
      let fill = false;
      if (item.kind !== "video") {
        try {
          await surface.decode(item.previewUrl);
        } catch {
          fill = true;
        }
        if (!alive()) return;
      }
      surface.resize(size);
      if (fill) {
        surface.fillStyle = "#171717";
        surface.fillRect(0, 0, size.width, size.height);
      }
    }
    // The dimmed grid is drawn by the stage over the whole picture, not into the canvas.
    const cell = processingStage ? null : tileGridCell(tile, size);
    this.grid = cell
      ? { width: (cell.width / tile.image_width) * 100, height: (cell.height / tile.image_height) * 100 }
      : null;
    this.preparedSize = size;
    this.preparedImage = image;
    this.canvasReady = true;
  }
}

const imageSize = (tile: TileMessage): Size => ({ width: tile.image_width, height: tile.image_height });

/** Side of one drawing canvas in device pixels; the preview is split into such pieces. */
const CHUNK = 256;

interface Chunk extends Rect {
  /** Made on the first draw into the piece. */
  context: CanvasRenderingContext2D | null;
  drawn: boolean;
}

/**
 * A `TileSurface` over canvases made inside `host`, each covering a square of the picture and
 * made only when something is first drawn into it. After a draw the compositor then copies
 * one small canvas, not the whole picture, and a new canvas's memory is taken piece by piece.
 */
export function canvasSurface(host: HTMLElement): TileSurface {
  let chunks: Chunk[] = [];
  let whole: Size = { width: 1, height: 1 };
  let fill: string | CanvasGradient | CanvasPattern = "#000";
  const contextOf = (chunk: Chunk) => {
    if (chunk.context) return chunk.context;
    const canvas = document.createElement("canvas");
    canvas.width = chunk.width;
    canvas.height = chunk.height;
    canvas.style.left = `${(chunk.left / whole.width) * 100}%`;
    canvas.style.top = `${(chunk.top / whole.height) * 100}%`;
    canvas.style.width = `${(chunk.width / whole.width) * 100}%`;
    canvas.style.height = `${(chunk.height / whole.height) * 100}%`;
    const context = canvas.getContext("2d");
    if (!context) return null;
    // Each piece draws in the whole picture's coordinates.
    context.setTransform(1, 0, 0, 1, -chunk.left, -chunk.top);
    host.append(canvas);
    chunk.context = context;
    return context;
  };
  const paint = (rect: Rect, draw: (context: CanvasRenderingContext2D) => void) => {
    for (const chunk of chunks) {
      if (
        rect.left >= chunk.left + chunk.width ||
        rect.top >= chunk.top + chunk.height ||
        rect.left + rect.width <= chunk.left ||
        rect.top + rect.height <= chunk.top
      ) {
        continue;
      }
      const context = contextOf(chunk);
      if (!context) continue;
      draw(context);
      chunk.drawn = true;
    }
  };
  return {
    get fillStyle() {
      return fill;
    },
    set fillStyle(value) {
      fill = value;
    },
    fillRect(left, top, width, height) {
      paint({ left, top, width, height }, (context) => {
        context.fillStyle = fill;
        context.fillRect(left, top, width, height);
      });
    },
    resize(size) {
      host.replaceChildren();
      whole = { width: Math.max(1, size.width), height: Math.max(1, size.height) };
      chunks = [];
      for (let top = 0; top < size.height; top += CHUNK) {
        for (let left = 0; left < size.width; left += CHUNK) {
          const width = Math.min(CHUNK, size.width - left);
          const height = Math.min(CHUNK, size.height - top);
          chunks.push({ left, top, width, height, context: null, drawn: false });
        }
      }
    },
    clear() {
      for (const chunk of chunks) {
        if (!chunk.drawn || !chunk.context) continue;
        chunk.context.clearRect(chunk.left, chunk.top, chunk.width, chunk.height);
        chunk.drawn = false;
      }
    },
    async decode(url) {
      if (!url) throw new Error("preview source is empty");
      const image = new Image();
      image.src = url;
      try {
        await image.decode();
      } catch {
        throw new Error("preview image could not be decoded");
      }
      return image;
    },
    drawImage(image, rect) {
      paint(rect, (context) =>
        context.drawImage(image as CanvasImageSource, rect.left, rect.top, rect.width, rect.height),
      );
    },
  };
}
