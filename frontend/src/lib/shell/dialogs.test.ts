import { describe, expect, it } from "vitest";
import { drawOrder, stackLayers, topDialog, type OpenDialog } from "./dialogs.svelte";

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
