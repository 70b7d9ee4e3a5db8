import { describe, expect, it } from "vitest";
import { topDialog } from "./dialogs";

interface Shown {
  name: string;
  layer: number;
  at: number;
}

// `at` is the place in the page; a later place is drawn over an earlier one of the same layer.
const later = (a: Shown, b: Shown) => a.at > b.at;
const d = (name: string, layer: number, at: number): Shown => ({ name, layer, at });

describe("topDialog", () => {
  it.each([
    ["none open", [], undefined],
    ["one", [d("performance", 100, 5)], "performance"],
    ["the update dialog over the general one", [d("performance", 100, 5), d("update", 110, 6)], "update"],
    ["the general dialog over the library opened after it", [d("performance", 100, 5), d("library", 90, 2)], "performance"],
    ["of equal layers the later in the page", [d("ffmpeg", 90, 3), d("library", 90, 2)], "ffmpeg"],
    ["of equal layers the later in the page, whatever the opening order", [d("library", 90, 2), d("ffmpeg", 90, 3)], "ffmpeg"],
  ])("%s", (_name, open, top) => {
    expect(topDialog(open, later)?.name).toBe(top);
  });
});
