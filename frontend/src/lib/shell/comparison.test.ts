import { describe, expect, it } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot, Job, MediaItem } from "../records/records";
import { chooseResultPreview, completedVideoOutput, imageComparisonKey } from "./comparison";
import { ShellState } from "./shell.svelte";

function item(id: string, extra: Partial<MediaItem> = {}): MediaItem {
  return {
    id, path: `/${id}`, name: id, kind: "image", width: 0, height: 0, frame_count: 0, fps: 0, duration_seconds: 0,
    preview_data_url: "data:x", probe_status: "ready", hdr_format: "", audio_warning: "", error: "", selected: false, ...extra,
  };
}

function job(id: string, media_id: string, status: string, output_path = ""): Job {
  return { id, media_id, media_name: media_id, media_kind: "image", status, progress: 0, output_path, error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0 };
}

/** Item a has two completed jobs (newest first); b has none. */
function snapshot(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = previewSnapshot();
  s.media = [item("a", { selected: true }), item("b"), item("v", { kind: "video" })];
  s.jobs = [job("j3", "a", "completed", "/out/a3.png"), job("j2", "a", "completed", "/out/a2.png"), job("j1", "b", "failed"),
    job("jv", "v", "completed", "/out/v.mp4")];
  s.runtime.worker = "ready";
  s.runtime.active_job_id = "";
  s.runtime.result_preview_data_url = "";
  change(s);
  return s;
}

const selectedOf = (s: AppSnapshot, id = "a") => s.media.find((m) => m.id === id) ?? null;

describe("choosing the result image", () => {
  it.each([
    ["the comparison answer for the newest output", (s: AppSnapshot) => {
      Object.assign(s.runtime, { comparison_media_id: "a", comparison_output_path: "/out/a3.png", comparison_preview_data_url: "data:cmp" });
    }, "", "data:cmp"],
    ["a comparison of an older output is not used", (s: AppSnapshot) => {
      Object.assign(s.runtime, { comparison_media_id: "a", comparison_output_path: "/out/a2.png", comparison_preview_data_url: "data:cmp" });
    }, "", ""],
    ["the last result when its job belongs to the item", (s: AppSnapshot) => {
      Object.assign(s.runtime, { result_preview_data_url: "data:last", last_output_path: "/out/a2.png" });
    }, "", "data:last"],
    ["the last result of another item is not shown", (s: AppSnapshot) => {
      s.jobs.push(job("jb", "b", "completed", "/out/b.png"));
      Object.assign(s.runtime, { result_preview_data_url: "data:last", last_output_path: "/out/b.png" });
    }, "", ""],
    ["nothing while a job runs", (s: AppSnapshot) => {
      Object.assign(s.runtime, { result_preview_data_url: "data:last", last_output_path: "/out/a2.png", active_job_id: "jx" });
    }, "", ""],
    ["nothing for the item being processed", (s: AppSnapshot) => {
      Object.assign(s.runtime, { comparison_media_id: "a", comparison_output_path: "/out/a3.png", comparison_preview_data_url: "data:cmp" });
    }, "a", ""],
  ])("%s", (_name, change, activeMedia, result) => {
    const s = snapshot(change);
    expect(chooseResultPreview(s, selectedOf(s), activeMedia)).toBe(result);
  });
});

describe("the image comparison key", () => {
  it.each([
    ["an image with a completed output", () => {}, "a", "", "a:/out/a3.png"],
    ["an image without one", () => {}, "b", "", ""],
    ["a video", () => {}, "v", "", ""],
    ["the item being processed", () => {}, "a", "a", ""],
    ["while the engine is not ready", (s: AppSnapshot) => void (s.runtime.worker = "starting"), "a", "", ""],
  ])("%s", (_name, change, id, activeMedia, key) => {
    const s = snapshot(change);
    expect(imageComparisonKey(s, selectedOf(s, id), activeMedia)).toBe(key);
  });

  it("the finished video is offered only while it is not being processed", () => {
    const s = snapshot();
    expect(completedVideoOutput(s, selectedOf(s, "v"), "")).toBe("/out/v.mp4");
    expect(completedVideoOutput(s, selectedOf(s, "v"), "v")).toBe("");
    expect(completedVideoOutput(s, selectedOf(s, "a"), "")).toBe("");
  });
});

describe("the shell's image comparison request", () => {
  function setup(request: () => Promise<unknown>) {
    const backend = new FakeBackend({ request_image_comparison: request, get_snapshot: () => snapshot() });
    const shell = new ShellState(createDesktopApi(() => backend));
    shell.snapshot = snapshot();
    return { backend, shell };
  }
  const calls = (backend: FakeBackend, name: string) => backend.calls.filter((c) => c.name === name);

  it("asks once per key and refreshes after the answer", async () => {
    const { backend, shell } = setup(async () => null);
    await shell.syncImageComparison(false);
    await shell.syncImageComparison(false);
    expect(calls(backend, "request_image_comparison").map((c) => c.args)).toEqual([{ mediaId: "a" }]);
    expect(calls(backend, "get_snapshot").length).toBe(1);
  });

  it("does not ask while a result is already shown", async () => {
    const { backend, shell } = setup(async () => null);
    await shell.syncImageComparison(true);
    expect(calls(backend, "request_image_comparison")).toEqual([]);
    expect(shell.comparisonKey).toBe("a:/out/a3.png");
  });

  it("keeps a failure for the current key and forgets it when the key changes", async () => {
    const { shell } = setup(() => Promise.reject("the output file is gone"));
    await shell.syncImageComparison(false);
    expect(shell.comparisonError).toBe("the output file is gone");
    shell.snapshot = snapshot((s) => (s.media = [item("a"), item("b", { selected: true })]));
    await shell.syncImageComparison(false);
    expect(shell.comparisonError).toBe("");
  });

  it("drops the answer of a key that changed meanwhile", async () => {
    let fail: (reason: string) => void = () => {};
    const { backend, shell } = setup(() => new Promise((_resolve, reject) => (fail = reject)));
    const pending = shell.syncImageComparison(false);
    shell.snapshot = snapshot((s) => (s.runtime.worker = "starting"));
    await shell.syncImageComparison(false);
    fail("late");
    await pending;
    expect(shell.comparisonError).toBe("");
    expect(calls(backend, "get_snapshot")).toEqual([]);
  });
});
