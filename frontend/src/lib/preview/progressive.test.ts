import { afterEach, describe, expect, it, vi } from "vitest";
import type { Rect, Size } from "../format/tiles";
import { ProgressivePreview, type TileContext, type TileSurface } from "./progressive.svelte";

/** Records what is painted; decodes wait until `release` so draws can be held in flight. */
class FakeSurface implements TileSurface {
  fillStyle: string | CanvasGradient | CanvasPattern = "";
  ops: string[] = [];
  size: Size = { width: 0, height: 0 };
  held: Array<() => void> = [];
  hold = false;
  resize(size: Size) {
    this.size = size;
    this.ops.push(`resize ${size.width}x${size.height}`);
  }
  clear() {
    this.ops.push("clear");
  }
  fillRect(x: number, y: number, width: number, height: number) {
    this.ops.push(`fill ${String(this.fillStyle)} ${x},${y},${width}x${height}`);
  }
  async decode(url: string) {
    if (this.hold) await new Promise<void>((resolve) => this.held.push(resolve));
    if (url.endsWith("bad")) throw new Error("preview image could not be decoded");
    return url;
  }
  drawImage(image: unknown, rect: Rect) {
    this.ops.push(`draw ${String(image).slice(-4)} ${rect.left},${rect.top},${rect.width}x${rect.height}`);
  }
  release() {
    for (const resolve of this.held.splice(0)) resolve();
  }
  draws() {
    return this.ops.filter((op) => op.startsWith("draw") && !op.includes("prev"));
  }
}

const item: TileContext = { kind: "image", width: 1000, height: 500, previewUrl: "data:prev", activeTileSize: 0 };

function setup(context: TileContext = item) {
  let clock = 1000;
  const surface = new FakeSurface();
  const preview = new ProgressivePreview(() => context, () => clock);
  preview.attach(surface);
  preview.reset("job", -1);
  return { preview, surface, tick: (ms: number) => (clock += ms) };
}

const tile = (extra: Record<string, unknown> = {}) => ({
  job_id: "job",
  phase: "completed",
  output_x: 0,
  output_y: 0,
  output_width: 1000,
  output_height: 1000,
  image_width: 4000,
  image_height: 2000,
  jpeg_base64: "AAAA",
  ...extra,
});

afterEach(() => vi.restoreAllMocks());

describe("queueProgressiveTile gating", () => {
  it.each([
    ["another job than the active one", { job_id: "other" }, "job", false],
    ["an empty job id", { job_id: "" }, "", false],
    ["the active job", {}, "job", true],
  ])("%s", async (_name, extra, active, drawn) => {
    const { preview, surface } = setup();
    preview.queueTile(tile(extra), active);
    await preview.chain;
    expect(surface.draws().length).toBe(drawn ? 1 : 0);
  });

  it("a completed tile less than 75 ms after the last accepted one is not drawn", async () => {
    const { preview, surface, tick } = setup();
    preview.queueTile(tile(), "job");
    tick(50);
    preview.queueTile(tile({ output_x: 1000 }), "job");
    tick(25);
    preview.queueTile(tile({ output_x: 2000 }), "job");
    await preview.chain;
    // 0 ms and 75 ms are accepted; the one at 50 ms is dropped and does not move the clock on.
    expect(surface.draws()).toEqual(["draw AAAA 0,0,400x400", "draw AAAA 800,0,400x400"]);
  });

  it("never holds more than three draws", async () => {
    const { preview, surface, tick } = setup();
    surface.hold = true;
    for (let i = 0; i < 6; i++) {
      preview.queueTile(tile({ output_x: i * 500 }), "job");
      tick(100);
    }
    expect(preview.pendingDraws).toBe(3);
    // Started tiles are also dropped while three draws wait.
    preview.queueTile(tile({ phase: "progress", jpeg_base64: "" }), "job");
    expect(preview.pendingDraws).toBe(3);
    while (surface.held.length || preview.pendingDraws) {
      surface.release();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    expect(surface.draws().length).toBe(3);
    expect(preview.pendingDraws).toBe(0);
  });

  it.each([
    ["a lower stage than seen is ignored", [{ stage_index: 2 }, { stage_index: 1, output_x: 1000 }], 1, false],
    ["a higher stage starts over", [{ stage_index: 0 }, { stage_index: 1, output_x: 1000 }], 2, true],
    ["an older frame is ignored", [{ frame_index: 3 }, { frame_index: 2, output_x: 1000 }], 1, false],
    ["a newer frame starts over", [{ frame_index: 3 }, { frame_index: 4, output_x: 1000 }], 2, true],
    ["phase reset clears the canvas", [{}, { phase: "reset", jpeg_base64: "" }], 1, true],
  ])("%s", async (_name, messages, draws, startedOver) => {
    const { preview, surface, tick } = setup();
    const generations: number[] = [];
    for (const extra of messages) {
      preview.queueTile(tile(extra), "job");
      generations.push(preview.generation);
      await preview.chain;
      tick(100);
    }
    expect(surface.draws().length).toBe(draws);
    expect(generations[1] > generations[0]).toBe(startedOver);
    if ((messages[1] as { phase?: string }).phase === "reset") {
      expect(preview.canvasReady).toBe(false);
      expect(preview.preparedSize).toEqual({ width: 0, height: 0 });
    }
  });

  it("a job becomes current when none is, and a message of another job waits out", async () => {
    const { preview, surface } = setup();
    preview.reset();
    preview.queueTile(tile({ job_id: "j2" }), "j2");
    await preview.chain;
    expect(preview.jobId).toBe("j2");
    expect(surface.draws().length).toBe(1);
  });
});

describe("active tile box", () => {
  it("a started tile frames its box; a completed tile without picture hides only its own box", async () => {
    const { preview } = setup();
    preview.queueTile(tile({ phase: "started", jpeg_base64: "" }), "job");
    await preview.chain;
    expect(preview.activeBox).toEqual({ left: 0, top: 0, width: 25, height: 50, visible: true });
    preview.queueTile(tile({ output_x: 2000, jpeg_base64: "" }), "job");
    expect(preview.activeBox.visible).toBe(true);
    preview.queueTile(tile({ jpeg_base64: "" }), "job");
    expect(preview.activeBox.visible).toBe(false);
  });

  // A tall 500 x 1300 picture upscaled four times, in 512-pixel tiles whose edges fall between
  // the canvas's pixels at most on-screen sizes.
  const tall = { ...item, width: 500, height: 1300 };
  const tallTile = (x: number, y: number, extra: Record<string, unknown> = {}) =>
    tile({ output_x: x, output_y: y, output_width: 512, output_height: 512, image_width: 2000, image_height: 5200, ...extra });

  it.each([
    ["not measured yet", 0],
    ["shown small", 333],
    ["shown at an odd size", 701],
    ["shown at the cap", 1600],
    ["shown larger than the cap", 2400],
  ])("a drawn tile hides the box it fills, %s", async (_name, displayBound) => {
    const { preview, tick } = setup({ ...tall, displayBound });
    for (const [x, y] of [
      [0, 0],
      [512, 512],
      [1536, 2048],
      [1536, 4608],
    ]) {
      preview.queueTile(tallTile(x, y, { phase: "started", jpeg_base64: "" }), "job");
      expect(preview.activeBox.visible).toBe(true);
      preview.queueTile(tallTile(x, y), "job");
      await preview.chain;
      expect(preview.activeBox.visible).toBe(false);
      tick(100);
    }
  });

  it.each([
    ["not measured yet", 0],
    ["shown at an odd size", 701],
  ])("a completed tile without picture hides its box once the canvas is prepared, %s", async (_name, displayBound) => {
    const { preview } = setup({ ...tall, displayBound });
    preview.queueTile(tallTile(0, 0), "job");
    await preview.chain;
    preview.queueTile(tallTile(512, 1024, { phase: "started", jpeg_base64: "" }), "job");
    preview.queueTile(tallTile(1024, 1024, { jpeg_base64: "" }), "job");
    expect(preview.activeBox.visible).toBe(true);
    preview.queueTile(tallTile(512, 1024, { jpeg_base64: "" }), "job");
    expect(preview.activeBox.visible).toBe(false);
  });

  it("a completed tile too soon to be drawn still hides its box", async () => {
    const { preview, tick } = setup({ ...tall, displayBound: 701 });
    preview.queueTile(tallTile(0, 0), "job");
    await preview.chain;
    preview.queueTile(tallTile(512, 0, { phase: "started", jpeg_base64: "" }), "job");
    tick(50);
    preview.queueTile(tallTile(512, 0), "job");
    expect(preview.pendingDraws).toBe(0);
    expect(preview.activeBox.visible).toBe(false);
  });

  it("the box stands where the tile lies in the output picture", () => {
    const { preview } = setup({ ...tall, displayBound: 701 });
    preview.queueTile(tallTile(1536, 4608, { phase: "started", jpeg_base64: "" }), "job");
    const box = preview.activeBox;
    // The last column is cut at the picture's right edge.
    const expected = [76.8, (4608 / 5200) * 100, 464 / 20, (512 / 5200) * 100];
    [box.left, box.top, box.width, box.height].forEach((value, i) => expect(value).toBeCloseTo(expected[i], 9));
  });
});

describe("the draw chain", () => {
  it("prepares the canvas once, clear over the item's preview, and paints tiles in arrival order", async () => {
    const { preview, surface, tick } = setup();
    for (const x of [0, 1000, 2000]) {
      preview.queueTile(tile({ output_x: x }), "job");
      tick(80);
    }
    await preview.chain;
    expect(surface.ops.filter((op) => op.startsWith("resize"))).toEqual(["resize 1600x800"]);
    // The source picture shows through: nothing is painted under the tiles.
    expect(surface.ops.filter((op) => op.startsWith("fill") || op.includes("prev"))).toEqual([]);
    expect(surface.draws()).toEqual(["draw AAAA 0,0,400x400", "draw AAAA 400,0,400x400", "draw AAAA 800,0,400x400"]);
    expect(preview.canvasReady).toBe(true);
  });

  it.each([
    ["not measured yet: the cap", 0, "resize 1600x800", "draw AAAA 0,0,400x400"],
    ["the picture as shown", 700, "resize 700x350", "draw AAAA 0,0,175x175"],
    ["shown larger than the cap", 3000, "resize 1600x800", "draw AAAA 0,0,400x400"],
  ])("the canvas is sized to %s", async (_name, displayBound, resize, draw) => {
    const { preview, surface } = setup({ ...item, displayBound });
    preview.queueTile(tile(), "job");
    await preview.chain;
    expect(surface.ops.filter((op) => op.startsWith("resize"))).toEqual([resize]);
    expect(surface.draws()).toEqual([draw]);
  });

  it("the canvas keeps its size and its tiles while the shown picture's size changes; a new picture size prepares anew", async () => {
    const context: TileContext = { ...item, displayBound: 700 };
    const { preview, surface, tick } = setup(context);
    surface.ops = [];
    preview.queueTile(tile(), "job");
    await preview.chain;
    // Hidden, then shown in a wider window.
    for (const bound of [1, 1200]) {
      context.displayBound = bound;
      tick(80);
      preview.queueTile(tile({ output_x: 1000 }), "job");
      await preview.chain;
    }
    expect(surface.ops.filter((op) => op.startsWith("resize") || op === "clear")).toEqual(["resize 700x350"]);
    expect(surface.draws()).toEqual(["draw AAAA 0,0,175x175", "draw AAAA 175,0,175x175", "draw AAAA 175,0,175x175"]);
    expect(preview.grid).toEqual({ width: 25, height: 50 });

    tick(80);
    preview.queueTile(tile({ image_width: 2000, image_height: 1000, output_width: 500, output_height: 500 }), "job");
    await preview.chain;
    expect(surface.ops.filter((op) => op.startsWith("resize"))).toEqual(["resize 700x350", "resize 1200x600"]);
  });

  it("a preview that cannot be decoded leaves the plain fill under the tiles", async () => {
    const { preview, surface } = setup({ ...item, previewUrl: "data:bad" });
    preview.queueTile(tile(), "job");
    await preview.chain;
    expect(surface.ops.filter((op) => op !== "clear")).toEqual(["resize 1600x800", "fill #171717 0,0,1600x800", "draw AAAA 0,0,400x400"]);
  });

  it.each([
    ["the runtime's tile size", { activeTileSize: 125 }, {}, { width: 12.5, height: 25 }],
    ["the first tile's size", {}, {}, { width: 25, height: 50 }],
    ["a processing stage", { activeTileSize: 250 }, { processing_stage: true }, null],
  ])("the dimmed grid's cell follows %s", async (_name, context, extra, grid) => {
    const { preview } = setup({ ...item, ...context });
    preview.queueTile(tile(extra), "job");
    await preview.chain;
    expect(preview.grid).toEqual(grid);
    preview.reset("job");
    expect(preview.grid).toBeNull();
  });

  it.each([
    ["the preview under the tiles", false],
    ["its tile", true],
  ])("a reset while a draw waits on %s ends that draw without painting", async (_name, prepared) => {
    const { preview, surface, tick } = setup();
    if (prepared) {
      preview.queueTile(tile(), "job");
      await preview.chain;
      tick(100);
    }
    const before = surface.draws().length;
    surface.hold = true;
    preview.queueTile(tile({ output_x: 1000 }), "job");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(surface.held.length).toBe(1);
    preview.reset("job2");
    expect(preview.pendingDraws).toBe(0);
    for (let i = 0; i < 3; i++) {
      surface.release();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    expect(surface.draws().length).toBe(before);
    expect(preview.pendingDraws).toBe(0);
    expect(preview.canvasReady).toBe(false);
  });

  it("a tile that cannot be decoded is logged and the next one still draws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { preview, surface, tick } = setup();
    preview.queueTile(tile({ jpeg_base64: "bad" }), "job");
    tick(100);
    preview.queueTile(tile({ output_x: 1000 }), "job");
    await preview.chain;
    expect(error).toHaveBeenCalledWith("Could not draw progressive tile", expect.any(Error));
    expect(surface.draws()).toEqual(["draw AAAA 400,0,400x400"]);
    expect(preview.pendingDraws).toBe(0);
  });

  it("a video canvas is cleared, not filled with the preview", async () => {
    const { preview, surface } = setup({ ...item, kind: "video" });
    preview.queueTile(tile(), "job");
    await preview.chain;
    expect(surface.ops.some((op) => op.includes("prev"))).toBe(false);
  });
});

describe("queueVideoSource", () => {
  const source = (extra: Record<string, unknown> = {}) => ({
    job_id: "job",
    preview_kind: "source_video",
    frame_index: 2,
    jpeg_base64: "QUJD",
    ...extra,
  });

  it.each([
    ["another job", { job_id: "x" }, -1],
    ["no frame index", { frame_index: undefined }, -1],
    ["no picture", { jpeg_base64: "" }, -1],
    ["a frame of the active job", {}, 2],
  ])("%s", (_name, extra, index) => {
    const { preview } = setup();
    preview.queueVideoSource(source(extra), "job");
    expect(preview.sourceFrame.index).toBe(index);
  });

  it("a newer frame resets the tiles and keeps its own source; an older one is ignored", async () => {
    const { preview } = setup();
    preview.queueTile(tile({ frame_index: 2 }), "job");
    await preview.chain;
    preview.queueVideoSource(source({ frame_index: 3 }), "job");
    expect(preview.frameIndex).toBe(3);
    expect(preview.canvasReady).toBe(false);
    expect(preview.sourceFrame).toEqual({ index: 3, url: "data:image/jpeg;base64,QUJD" });
    preview.queueVideoSource(source({ frame_index: 2, jpeg_base64: "T0xE" }), "job");
    expect(preview.sourceFrame.index).toBe(3);
  });
});
