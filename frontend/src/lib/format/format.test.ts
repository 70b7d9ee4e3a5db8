import { describe, expect, it } from "vitest";
import { formatBytes, formatDuration } from "./format";
import { fitCanvasSize, paintTileGrid, tileCanvasRect, tilePercentRect, type FillSurface } from "./tiles";

describe("formatBytes", () => {
  it.each([
    [0, "—"],
    [-5, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [512, "512 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [5 * 1024 ** 2, "5 MB"],
    [1_610_612_736, "1.5 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
    [3000 * 1024 ** 4, "3000.0 TB"],
  ])("%s gives %s", (count, text) => expect(formatBytes(count)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "—"],
    [NaN, "—"],
    [0.4, "0s"],
    [42, "42s"],
    [59.5, "1:00"],
    [247, "4:07"],
    [3600, "1h 0m"],
    [3900, "1h 5m"],
    [90_061, "1d 1h"],
    [2 * 86_400 + 3 * 3600 + 59, "2d 3h"],
  ])("%s gives %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("tile geometry", () => {
  it.each([
    [{ width: 4000, height: 3000 }, 1600, { width: 1600, height: 1200 }],
    [{ width: 800, height: 600 }, 1600, { width: 800, height: 600 }],
    [{ width: 0, height: 0 }, 1600, { width: 1, height: 1 }],
    [{ width: NaN, height: 100 }, 1600, { width: 1, height: 100 }],
    [{ width: 3000, height: 1000 }, 0, { width: 1, height: 1 }],
  ])("fitCanvasSize %o bound %d gives %o", (size, bound, fitted) => expect(fitCanvasSize(size, bound)).toEqual(fitted));

  const tile = { output_x: 512, output_y: 256, output_width: 256, output_height: 256, image_width: 1024, image_height: 1024 };

  it("maps a tile onto the canvas and refuses empty images", () => {
    expect(tileCanvasRect(tile, { width: 100, height: 100 })).toEqual({ left: 50, top: 25, width: 25, height: 25 });
    // A tile smaller than a canvas pixel keeps one pixel.
    expect(tileCanvasRect({ ...tile, output_width: 1 }, { width: 10, height: 10 })?.width).toBe(1);
    expect(tileCanvasRect({ ...tile, image_width: 0 }, { width: 10, height: 10 })).toBeNull();
    expect(tileCanvasRect({ ...tile, output_height: 0 }, { width: 10, height: 10 })).toBeNull();
  });

  it("gives percentages clamped into the canvas", () => {
    expect(tilePercentRect(tile)).toEqual({ left: 50, top: 25, width: 25, height: 25 });
    const outside = { ...tile, output_x: 900, output_width: 400 };
    expect(tilePercentRect(outside)).toEqual({ left: (900 / 1024) * 100, top: 25, width: (124 / 1024) * 100, height: 25 });
    expect(tilePercentRect({ ...tile, image_height: 0 })).toBeNull();
  });

  class Recorder implements FillSurface {
    fillStyle: FillSurface["fillStyle"] = "";
    fills: [string, number, number, number, number][] = [];
    fillRect(x: number, y: number, w: number, h: number) {
      this.fills.push([String(this.fillStyle), x, y, w, h]);
    }
  }

  const first = { output_x: 0, output_y: 0, output_width: 64, output_height: 64, image_width: 4096, image_height: 2048 };

  it.each([
    ["cells of 1 canvas pixel", first, { width: 64, height: 32 }, 0],
    ["cells of 2 canvas pixels", first, { width: 128, height: 64 }, 64 * 32],
    ["a later tile without a grid size", { ...first, output_x: 64 }, { width: 128, height: 64 }, 0],
    ["a later tile with a grid size", { ...first, output_x: 64, grid_width: 64, grid_height: 64 }, { width: 128, height: 64 }, 64 * 32],
    ["no cell size", { ...first, output_width: 0 }, { width: 128, height: 64 }, 0],
  ])("paintTileGrid with %s paints %d cells", (_name, message, canvas, cells) => {
    const surface = new Recorder();
    paintTileGrid(surface, message, canvas);
    expect(surface.fills).toHaveLength(cells);
  });

  it("paints a checkerboard by row and column parity, cutting the last cells at the edge", () => {
    const surface = new Recorder();
    const message = { output_x: 0, output_y: 0, output_width: 40, output_height: 40, image_width: 100, image_height: 60 };
    paintTileGrid(surface, message, { width: 100, height: 60 });
    expect(surface.fills).toEqual([
      ["#101721", 0, 0, 40, 40],
      ["#17202d", 40, 0, 40, 40],
      ["#101721", 80, 0, 20, 40],
      ["#17202d", 0, 40, 40, 20],
      ["#101721", 40, 40, 40, 20],
      ["#17202d", 80, 40, 20, 20],
    ]);
    const dimmed = new Recorder();
    paintTileGrid(dimmed, message, { width: 100, height: 60 }, true);
    expect(dimmed.fills.slice(0, 2).map((f) => f[0])).toEqual(["#10172160", "#10172138"]);
  });
});
