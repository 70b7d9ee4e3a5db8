import { describe, expect, it } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import type { MediaItem } from "../records/records";
import { preparationText, VideoPreparation, videoComparisonKey, type PreparationClock } from "./video_preparation.svelte";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function video(id: string, extra: Partial<MediaItem> = {}): MediaItem {
  return { id, path: `/v/${id}.mkv`, name: id, kind: "video", probe_status: "ready", width: 640, height: 360, ...extra } as MediaItem;
}

describe("videoComparisonKey", () => {
  const cases: Array<[string, MediaItem | null, string, boolean, string]> = [
    ["no item", null, "", false, ""],
    ["an image", video("a", { kind: "image" }), "/out/a.png", false, ""],
    ["a finished output", video("a"), "/out/a.mp4", false, "a:/out/a.mp4"],
    ["a ready video without output", video("a"), "", false, "a:source"],
    ["the item being processed", video("a"), "", true, ""],
    ["still inspecting", video("a", { probe_status: "pending" }), "", false, ""],
  ];
  it.each(cases)("%s", (_name, item, output, processing, key) => {
    expect(videoComparisonKey(item, output, processing)).toBe(key);
  });
});

describe("preparationText", () => {
  it.each([
    [null, 0, "Preparing video comparison… · 0s"],
    [{ request_id: "r", media_id: "a", stage: "Converting", frame: 12, total: 300 }, 4, "Converting · 4s · 12 / ~300 frames"],
    [{ request_id: "r", media_id: "a", frame: 7, total: 0 }, 2, "Preparing video comparison… · 2s · 7 frames"],
  ])("%j after %ss", (progress, elapsed, text) => {
    expect(preparationText(progress, elapsed)).toBe(text);
  });
});

// A back end whose preparations wait until the test answers them, oldest first.
function setup() {
  const pending: Array<{ args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const backend = new FakeBackend({
    prepare_video_comparison: (args) =>
      new Promise((resolve, reject) => pending.push({ args, resolve, reject })),
    cancel_video_comparison: () => null,
  });
  let selected = "a";
  let ids = 0;
  let now = 0;
  const ticks: Array<() => void> = [];
  const clock: PreparationClock = {
    now: () => now,
    every: (_ms, tick) => {
      ticks.push(tick);
      return () => ticks.splice(ticks.indexOf(tick), 1);
    },
    uuid: () => `r${++ids}`,
  };
  const preparation = new VideoPreparation(createDesktopApi(() => backend), () => selected, clock);
  return {
    backend,
    pending,
    preparation,
    select: (id: string) => (selected = id),
    advance: (ms: number) => {
      now += ms;
      for (const tick of [...ticks]) tick();
    },
    prepared: () => backend.calls.filter((c) => c.name === "prepare_video_comparison").map((c) => c.args),
    cancelled: () => backend.calls.filter((c) => c.name === "cancel_video_comparison").map((c) => c.args.requestId),
  };
}

const info = (original: string, enhanced = "") => ({
  playback_note: "",
  original_path: original,
  enhanced_path: enhanced,
  original_url: null,
  enhanced_url: null,
});

describe("VideoPreparation", () => {
  it("prepares each new key once, shows progress of its own request only, and hands over asset URLs", async () => {
    const t = setup();
    t.preparation.follow("a:/out/a.mp4");
    t.preparation.follow("a:/out/a.mp4");
    await settle();
    expect(t.prepared()).toEqual([{ mediaId: "a", requestId: "r1", forceCompatible: false }]);
    expect(t.preparation.preparing).toBe(true);

    t.backend.emit("video-comparison-progress", { request_id: "other", media_id: "a", stage: "x", frame: 1, total: 2 });
    t.backend.emit("video-comparison-progress", { request_id: "r1", media_id: "b", stage: "x", frame: 1, total: 2 });
    expect(t.preparation.progress).toBeNull();
    t.backend.emit("video-comparison-progress", { request_id: "r1", media_id: "a", stage: "Converting", frame: 3, total: 90 });
    t.advance(2500);
    expect(t.preparation.statusText).toBe("Converting · 2s · 3 / ~90 frames");

    t.pending[0].resolve(info("/v/a b.webm", "/out/a.mp4"));
    await settle();
    expect(t.preparation.preparing).toBe(false);
    expect(t.preparation.playback).toEqual({
      playback_note: "",
      original_url: "asset://localhost/%2Fv%2Fa%20b.webm",
      enhanced_url: "asset://localhost/%2Fout%2Fa.mp4",
    });
    expect(t.backend.listenerCount("video-comparison-progress")).toBe(1);
    t.preparation.dispose();
    expect(t.backend.listenerCount("video-comparison-progress")).toBe(0);
  });

  it("drops the answer of a preparation whose item is no longer selected and cancels it", async () => {
    const t = setup();
    t.preparation.follow("a:source");
    await settle();
    t.select("b");
    t.preparation.follow("b:source");
    await settle();
    expect(t.cancelled()).toEqual(["r1"]);
    t.pending[0].resolve(info("/v/a.mp4"));
    t.pending[1].reject("the selected video is no longer queued");
    await settle();
    expect(t.preparation.playback).toBeNull();
    expect(t.preparation.loadError).toBe("Video playback is unavailable: the selected video is no longer queued");
    expect(t.preparation.preparing).toBe(false);
  });

  it("cancel preview stops waiting, says so, and ignores the late answer", async () => {
    const t = setup();
    t.preparation.follow("a:/out/a.mp4");
    await settle();
    t.preparation.cancel();
    expect(t.cancelled()).toEqual(["r1"]);
    expect(t.preparation.preparing).toBe(false);
    expect(t.preparation.loadError).toBe("Playback conversion cancelled. Your saved export is still available.");
    t.pending[0].resolve(info("/v/a.mp4", "/out/a.mp4"));
    await settle();
    expect(t.preparation.playback).toBeNull();

    t.preparation.retry();
    await settle();
    expect(t.prepared()[t.prepared().length - 1]).toEqual({ mediaId: "a", requestId: "r2", forceCompatible: false });
    expect(t.preparation.loadError).toBe("");
  });

  it("retries with compatible copies once per key", async () => {
    const t = setup();
    t.preparation.follow("a:source");
    await settle();
    t.pending[0].resolve(info("/v/a.mp4"));
    await settle();
    t.preparation.compatibilityNeeded();
    await settle();
    t.preparation.compatibilityNeeded();
    t.pending[1].resolve(info("/cache/a.webm"));
    await settle();
    t.preparation.compatibilityNeeded();
    await settle();
    expect(t.prepared().map((a) => a.forceCompatible)).toEqual([false, true]);
    expect(t.preparation.playback?.original_url).toBe("asset://localhost/%2Fcache%2Fa.webm");

    // A plain retry or a new key earns a new forced retry.
    t.preparation.retry();
    await settle();
    t.preparation.compatibilityNeeded();
    await settle();
    expect(t.prepared().map((a) => a.forceCompatible)).toEqual([false, true, false, true]);
  });

  it("prepares nothing for an empty key or outside the desktop window", async () => {
    const t = setup();
    t.preparation.follow("");
    const outside = new VideoPreparation(createDesktopApi(() => null), () => "a");
    outside.follow("a:source");
    await settle();
    expect(t.prepared()).toEqual([]);
    expect(outside.preparing).toBe(false);
    expect(outside.key).toBe("a:source");
  });
});
