import { describe, expect, it } from "vitest";
import { activityBadgeText, editingProgressText, elapsedSeconds, probeStageText } from "./labels";

describe("activity badge", () => {
  it.each([
    ["Real 4x", "Upscaling", 4, false, "Real 4x · Upscaling · Frame 5"],
    ["Real 4x", "Upscaling", -1, false, "Real 4x · Upscaling"],
    ["Real 4x", "", 0, false, "Real 4x · Frame 1 · live tiles"],
    ["Model", "", -1, false, "Model · Preparing model output…"],
    ["Video model", "Processing", 9, true, "Video model · Processing · Frame 10 · SDR display preview"],
  ])("%s / %s / frame %s / hdr %s", (model, label, frame, hdr, text) =>
    expect(activityBadgeText(model, label, frame, hdr)).toBe(text),
  );

  it.each([
    ["Denoising", 41.6, "Denoising · 42%"],
    ["", 0, "Starting… · 0%"],
    ["", NaN, "Starting… · 0%"],
  ])("editing line %s %s", (detail, progress, text) => expect(editingProgressText(detail, progress)).toBe(text));
});

describe("inspection card", () => {
  it.each([
    ["opening", "Opening file"],
    ["decoding_video", "Reading the first video frame"],
    ["decoding_image", "Reading image pixels"],
    ["converting_hdr", "Converting HDR to an SDR preview"],
    ["preparing_preview", "Creating preview"],
    ["toString", "Waiting for the preview engine"],
    [undefined, "Waiting for the preview engine"],
  ])("stage %s reads %s", (stage, text) => expect(probeStageText(stage)).toBe(text));

  it.each([
    [10_000, 10_000, 0],
    [10_000, 25_999, 15],
    [10_000, 9_000, 0],
  ])("started %s, now %s: %s s", (start, now, seconds) => expect(elapsedSeconds(start, now)).toBe(seconds));
});
