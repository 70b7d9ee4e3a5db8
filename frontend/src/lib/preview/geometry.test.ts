import { describe, expect, it } from "vitest";
import {
  clampPan,
  fitStageSize,
  panLimits,
  splitGeometry,
  splitKeyStep,
  splitPercentFromKey,
  splitPercentFromPointer,
  zoomAboutPoint,
  zoomLimits,
  type Size,
} from "./geometry";

const size = (width: number, height: number): Size => ({ width, height });

describe("fitStageSize", () => {
  it.each([
    ["wide source in a wide canvas", size(1056, 656), size(4000, 2000), size(1000, 500)],
    ["tall source is bound by height", size(1056, 656), size(1000, 2000), size(300, 600)],
    ["small source is enlarged", size(256, 256), size(100, 50), size(200, 100)],
    ["canvas smaller than the inset keeps one pixel", size(40, 40), size(100, 100), size(1, 1)],
    ["non-finite or zero sizes count as 1", size(NaN, 0), size(Infinity, -3), size(1, 1)],
    ["zero source is a square", size(156, 106), size(0, 0), size(50, 50)],
  ])("%s", (_name, canvas, source, fitted) => {
    const got = fitStageSize(canvas, source);
    expect(got.width).toBeCloseTo(fitted.width, 9);
    expect(got.height).toBeCloseTo(fitted.height, 9);
  });
});

describe("zoomLimits", () => {
  it.each([
    // source, fitted, minimum, maximum, oneToOne
    ["large photo shown small", size(4000, 2000), size(1000, 500), 1, 8, 4],
    ["very large source raises the maximum", size(8000, 4000), size(500, 250), 1, 32, 16],
    ["maximum never passes 64", size(40000, 20000), size(500, 250), 1, 64, 64],
    ["small source enlarged: 1:1 below fit equals the minimum", size(100, 50), size(400, 200), 0.25, 8, 0.25],
    ["the larger ratio wins", size(1000, 1000), size(500, 250), 1, 8, 4],
  ])("%s", (_name, source, fitted, minimum, maximum, oneToOne) => {
    const limits = zoomLimits(source, fitted);
    expect(limits.minimum).toBeCloseTo(minimum, 9);
    expect(limits.maximum).toBeCloseTo(maximum, 9);
    expect(limits.oneToOne).toBeCloseTo(oneToOne, 9);
  });
});

describe("panLimits and clampPan", () => {
  it.each([
    ["fitted picture cannot pan", size(800, 600), size(744, 544), 1, { x: 0, y: 0 }],
    ["zoomed picture pans by half its overflow", size(800, 600), size(744, 544), 2, { x: 344, y: 244 }],
    ["only the overflowing axis pans", size(800, 600), size(200, 544), 2, { x: 0, y: 244 }],
  ])("%s", (_name, canvas, fitted, zoom, limits) => {
    expect(panLimits(canvas, fitted, zoom)).toEqual(limits);
  });

  it.each([
    [{ x: 500, y: -500 }, { x: 100, y: 50 }, { x: 100, y: -50 }],
    [{ x: -20, y: 10 }, { x: 100, y: 50 }, { x: -20, y: 10 }],
    [{ x: 7, y: -7 }, { x: 0, y: 0 }, { x: 0, y: 0 }],
  ])("%o within %o is %o", (pan, limits, held) => {
    const got = clampPan(pan, limits);
    expect(got.x).toBeCloseTo(held.x, 9);
    expect(got.y).toBeCloseTo(held.y, 9);
  });
});

describe("zoomAboutPoint", () => {
  const canvas = size(800, 600);
  const fitted = size(744, 544);
  const limits = { minimum: 1, maximum: 8 };
  const request = { canvas, fitted, limits };

  it.each([
    ["zooming about the centre keeps the pan", { zoom: 1, pan: { x: 0, y: 0 } }, 2, undefined, 2, { x: 0, y: 0 }],
    // The point 200 px right of the centre stays put: 200 - (200 - 0) * 2 = -200.
    ["zooming about a point keeps it fixed", { zoom: 1, pan: { x: 0, y: 0 } }, 2, { x: 600, y: 300 }, 2, { x: -200, y: 0 }],
    // Same arithmetic would give -1800; the limit at zoom 4 is (744*4-800)/2 = 1088.
    ["the new pan is held within the limits", { zoom: 1, pan: { x: 0, y: 0 } }, 4, { x: 800, y: 300 }, 4, { x: -1088, y: 0 }],
    ["a zoom past the maximum is clamped", { zoom: 2, pan: { x: 0, y: 0 } }, 100, undefined, 8, { x: 0, y: 0 }],
    ["back to exactly fit recentres", { zoom: 2, pan: { x: -200, y: 100 } }, 1, { x: 10, y: 10 }, 1, { x: 0, y: 0 }],
    ["below the minimum is fit, recentred", { zoom: 1.12, pan: { x: -30, y: 5 } }, 0.5, { x: 10, y: 10 }, 1, { x: 0, y: 0 }],
  ])("%s", (_name, current, next, point, zoom, pan) => {
    const got = zoomAboutPoint(current, next, { ...request, point });
    expect(got.zoom).toBeCloseTo(zoom, 9);
    expect(got.pan.x).toBeCloseTo(pan.x, 9);
    expect(got.pan.y).toBeCloseTo(pan.y, 9);
  });

  it("leaves the state alone when the clamped zoom is unchanged", () => {
    const current = { zoom: 8, pan: { x: 12, y: -4 } };
    expect(zoomAboutPoint(current, 9, request)).toBe(current);
  });

  it("recentres when the canvas has not been measured", () => {
    expect(zoomAboutPoint({ zoom: 1, pan: { x: 0, y: 0 } }, 3, { ...request, canvas: null })).toEqual({
      zoom: 3,
      pan: { x: 0, y: 0 },
    });
  });

  it("wheel steps in and out again return to fit at the centre", () => {
    let state = { zoom: 1, pan: { x: 0, y: 0 } };
    const point = { x: 700, y: 100 };
    for (let i = 0; i < 5; i++) state = zoomAboutPoint(state, state.zoom * 1.12, { ...request, point });
    expect(state.pan.x).not.toBe(0);
    for (let i = 0; i < 8; i++) state = zoomAboutPoint(state, state.zoom / 1.12, { ...request, point });
    expect(state).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
  });
});

describe("splitGeometry", () => {
  const canvas = size(1000, 600);

  it.each([
    // fitted, zoom, pan, percent -> x, left, right, handleY, imagePercent, enhancedPercent
    ["centred line over a fitted picture", size(800, 400), 1, { x: 0, y: 0 }, 50, 500, 100, 900, 300, 50, 50],
    ["line is held at the picture's left edge", size(800, 400), 1, { x: 0, y: 0 }, 0, 100, 100, 900, 300, 0, 100],
    ["line is held at the picture's right edge", size(800, 400), 1, { x: 0, y: 0 }, 100, 900, 100, 900, 300, 100, 0],
    ["not finite percent is 50", size(800, 400), 1, { x: 0, y: 0 }, NaN, 500, 100, 900, 300, 50, 50],
    // Zoomed x2 and panned right: shown 1600 wide from 300 to 1900, visible 300..1000.
    ["zoomed and panned picture is clipped", size(800, 400), 2, { x: 600, y: 0 }, 10, 300, 300, 1000, 300, 0, 100],
    ["line across a clipped picture", size(800, 400), 2, { x: 600, y: 0 }, 65, 650, 300, 1000, 300, 21.875, 50],
  ])("%s", (_name, fitted, zoom, pan, percent, x, left, right, handleY, imagePercent, enhanced) => {
    const g = splitGeometry(canvas, fitted, zoom, pan, percent);
    expect(g.x).toBeCloseTo(x, 9);
    expect(g.percent).toBeCloseTo((x / 1000) * 100, 9);
    expect(g.left).toBeCloseTo(left, 9);
    expect(g.right).toBeCloseTo(right, 9);
    expect(g.handleY).toBeCloseTo(handleY, 9);
    expect(g.imagePercent).toBeCloseTo(imagePercent, 9);
    expect(g.enhancedPercent).toBeCloseTo(enhanced, 9);
  });

  it.each([
    // A picture panned down so that only 100 px (top 500) are visible: handle held 19 px inside.
    ["handle kept inside a short visible part", size(800, 400), 1, { x: 0, y: 400 }, 500, 600, 519],
    // Only 20 px visible: the handle sits in the middle of what is visible.
    ["handle in the middle of a sliver", size(800, 400), 1, { x: 0, y: 480 }, 580, 600, 590],
  ])("%s", (_name, fitted, zoom, pan, top, bottom, handleY) => {
    const g = splitGeometry(canvas, fitted, zoom, pan, 50);
    expect(g.top).toBeCloseTo(top, 9);
    expect(g.bottom).toBeCloseTo(bottom, 9);
    expect(g.handleY).toBeCloseTo(handleY, 9);
  });

  it("reports nothing enhanced when no part is visible", () => {
    const g = splitGeometry(canvas, size(100, 100), 1, { x: 5000, y: 0 }, 50);
    expect(g.right - g.left).toBe(0);
    expect(g.enhancedPercent).toBe(0);
  });
});

describe("splitPercentFromPointer", () => {
  const canvas = size(1000, 600);
  const fitted = size(800, 400);
  it.each([
    ["pointer in the middle", 520, 50],
    ["pointer left of the canvas is held at the picture", -300, 10],
    ["pointer over the inset is held at the picture's edge", 1010, 90],
    ["pointer right of the canvas", 5000, 90],
    ["pointer inside the picture", 320, 30],
  ])("%s", (_name, pointerX, percent) => {
    expect(splitPercentFromPointer(pointerX, 20, canvas, fitted, 1, { x: 0, y: 0 })).toBeCloseTo(percent, 9);
  });

  it("a zero-width canvas does not divide by zero", () => {
    expect(Number.isFinite(splitPercentFromPointer(10, 0, size(0, 0), fitted, 1, { x: 0, y: 0 }))).toBe(true);
  });
});

describe("splitKeyStep", () => {
  it.each([
    [50, "Home", 0],
    [50, "End", 100],
    [50, "ArrowLeft", 49],
    [50, "ArrowDown", 49],
    [50, "ArrowRight", 51],
    [50, "ArrowUp", 51],
    [50, "PageDown", 40],
    [50, "PageUp", 60],
    [0.5, "ArrowLeft", 0],
    [95, "PageUp", 100],
    [50, "Enter", null],
    [50, "m", null],
  ])("%s with %s gives %s", (value, key, next) => expect(splitKeyStep(value, key)).toBe(next));

  it.each([
    // Visible picture 300..1000 of a 1000-wide canvas; the line at 650 (half way).
    ["Home puts the line at the visible left edge", "Home", 30],
    ["End puts it at the visible right edge", "End", 100],
    ["an arrow moves one percent of the visible width", "ArrowRight", 65.7],
    ["other keys are not answered", "Tab", null],
  ])("%s", (_name, key, percent) => {
    const canvas = size(1000, 600);
    const g = splitGeometry(canvas, size(800, 400), 2, { x: 600, y: 0 }, 65);
    const got = splitPercentFromKey(g, canvas, key);
    if (percent === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(percent, 9);
  });
});
