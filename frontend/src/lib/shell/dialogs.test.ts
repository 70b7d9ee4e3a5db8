import { describe, expect, it } from "vitest";
import { drawOrder, stackLayers, topDialog, wrapTarget, type OpenDialog } from "./dialogs.svelte";

interface Shown extends OpenDialog {
  name: string;
}

// Layers as the page gives them: the library and the FFmpeg notice 90, the general dialog 100,
// Software Update 110; `opened` is the order of opening.
const d = (name: string, layer: number, opened: number, message = false): Shown => ({ name, layer, opened, message });
const names = (open: Shown[]) => drawOrder(open).map((dialog) => dialog.name);

describe("the dialogs' stacking", () => {
  it.each([
    ["none open", [], [], []],
    ["one keeps its own layer", [d("library", 90, 1)], ["library"], [90]],
    ["the library opened over the performance dialog", [d("performance", 100, 1), d("library", 90, 2)], ["performance", "library"], [100, 101]],
    ["the performance dialog opened over the library", [d("library", 90, 1), d("performance", 100, 2)], ["library", "performance"], [90, 100]],
    ["a message over Software Update", [d("update", 110, 1), d("message", 100, 2, true)], ["update", "message"], [110, 111]],
    [
      "a message stays over a dialog opened after it",
      [d("message", 100, 1, true), d("ffmpeg", 90, 2), d("update", 110, 3)],
      ["ffmpeg", "update", "message"],
      [90, 110, 111],
    ],
    [
      // Performance & Diagnostics, Software Update, then System Integrations in the first one's place.
      "the panel opened again over Software Update",
      [d("panel", 100, 3), d("update", 110, 2)],
      ["update", "panel"],
      [110, 111],
    ],
    [
      "the library asked for again while Software Update shows, with a message over both",
      [d("library", 90, 4), d("update", 110, 2), d("message", 100, 3, true)],
      ["update", "library", "message"],
      [110, 111, 112],
    ],
    [
      "four dialogs, each opened over the last, then a message",
      [d("update", 110, 1), d("performance", 100, 2), d("library", 90, 3), d("ffmpeg", 90, 4), d("message", 100, 5, true)],
      ["update", "performance", "library", "ffmpeg", "message"],
      [110, 111, 112, 113, 114],
    ],
  ])("%s", (_name, open, order, layers) => {
    expect(names(open)).toEqual(order);
    expect(stackLayers(drawOrder(open))).toEqual(layers);
    expect(topDialog(open)?.name).toBe(order[order.length - 1]);
  });
});

describe("Tab inside the dialog on top", () => {
  // A dialog with three stops; `preceding` stops lie before the focused element, which is one
  // of them when `onStop`. The answer is the stop the focus wraps to, or null where the
  // browser's own move stays inside.
  it.each<[string, number, number, boolean, boolean, number | null]>([
    ["Tab on the last stop wraps to the first", 3, 2, true, false, 0],
    ["Tab on the first stop moves on", 3, 0, true, false, null],
    ["Shift+Tab on the first stop wraps to the last", 3, 0, true, true, 2],
    ["Shift+Tab on the last stop moves back", 3, 2, true, true, null],
    ["Shift+Tab from the dialog's own frame goes to the last stop", 3, 0, false, true, 2],
    ["Tab from the dialog's own frame goes on to the first stop", 3, 0, false, false, null],
    ["Tab from a text block after the last stop wraps to the first", 3, 3, false, false, 0],
    ["Tab from a text block between stops moves on", 3, 1, false, false, null],
    ["the only stop keeps the focus", 1, 0, true, false, 0],
    ["the only stop keeps it backwards too", 1, 0, true, true, 0],
    ["no stop: nothing to wrap to", 0, 0, false, false, null],
  ])("%s", (_name, count, preceding, onStop, backwards, expected) => {
    expect(wrapTarget(count, preceding, onStop, backwards)).toBe(expected);
  });
});
