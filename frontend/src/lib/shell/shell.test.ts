import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot, Job, MediaItem } from "../records/records";
import { failedJobsByMedia } from "./job_outcome";
import { ShellState, type ShellHooks } from "./shell.svelte";

function item(id: string, extra: Partial<MediaItem> = {}): MediaItem {
  return {
    id, path: `/${id}`, name: id, kind: "image", width: 0, height: 0, frame_count: 0, fps: 0, duration_seconds: 0,
    preview_data_url: "", probe_status: "ready", hdr_format: "", audio_warning: "", error: "", selected: false, ...extra,
  };
}

function job(id: string, media_id: string, status: string, output_path = ""): Job {
  return { id, media_id, media_name: media_id, media_kind: "image", status, progress: 0, output_path, error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0 };
}

function snapshot(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = previewSnapshot();
  s.runtime.status_title = "Ready";
  change(s);
  return s;
}

function setup(commands: Record<string, (args: Record<string, unknown>) => unknown> = {}, hooks: Partial<ShellHooks> = {}) {
  let current = snapshot();
  const backend = new FakeBackend({
    bootstrap: () => current,
    get_snapshot: () => current,
    save_settings: () => null,
    take_launch_intents: () => [],
    ...commands,
  });
  const shell = new ShellState(createDesktopApi(() => backend), hooks);
  return { backend, shell, set: (next: AppSnapshot) => (current = next) };
}

const count = (backend: FakeBackend, name: string) => backend.calls.filter((c) => c.name === name).length;

describe("start-up", () => {
  it("subscribes in order after the first snapshot and ends booting", async () => {
    const { backend, shell } = setup();
    await shell.start();
    expect(shell.booting).toBe(false);
    expect(shell.snapshot.runtime.status_title).toBe("Ready");
    for (const event of ["worker-message", "state-changed", "native-menu-action", "launch-intent-available", "webview-drag-drop"]) {
      expect(backend.listenerCount(event), event).toBe(1);
    }
    shell.teardown();
    expect(backend.listenerCount("worker-message")).toBe(0);
  });

  it("shows a failed bootstrap in the modal, subscribes nothing and keeps the preview values", async () => {
    const { backend, shell } = setup({ bootstrap: () => Promise.reject("engine folder missing") });
    await shell.start();
    expect(shell.modal).toEqual({ title: "Could not start Brivane", message: "engine folder missing", kind: "message" });
    expect(backend.listenerCount("worker-message")).toBe(0);
    expect(shell.snapshot.runtime.status_title).toBe("Interface preview");
    expect(shell.booting).toBe(false);
  });

  it("says the interface is shown once the first snapshot is drawn, or at the end when it failed, never after a teardown", async () => {
    const shown: string[] = [];
    const first = setup({}, { interfaceShown: () => shown.push("shown"), drainLaunchIntents: () => void shown.push("drain") });
    await first.shell.start();
    // Before the subscriptions and the first drain; the end of the start-up says it again.
    expect(shown).toEqual(["shown", "drain", "shown"]);

    const refused: string[] = [];
    const failed = setup({ bootstrap: () => Promise.reject("engine folder missing") }, { interfaceShown: () => refused.push("shown") });
    await failed.shell.start();
    expect(refused).toEqual(["shown"]);

    const stopped: string[] = [];
    let answer: (value: AppSnapshot) => void = () => {};
    const torn = setup({ bootstrap: () => new Promise<AppSnapshot>((resolve) => (answer = resolve)) }, { interfaceShown: () => stopped.push("shown") });
    const starting = torn.shell.start();
    torn.shell.teardown();
    answer(snapshot());
    await starting;
    expect(stopped).toEqual([]);
    expect(torn.backend.listenerCount("native-menu-action")).toBe(0);
  });

  it("outside the desktop window runs on the preview snapshot and saves nothing", async () => {
    const shell = new ShellState(createDesktopApi(() => null));
    await shell.start();
    expect(shell.snapshot.runtime.status_title).toBe("Interface preview");
    expect(shell.snapshot.engine).toBeNull();
    shell.updateSettings({ batch_mode: true });
    expect(shell.settings.batch_mode).toBe(true);
    await shell.addFiles();
    expect(shell.modal.title).toBe("Desktop runtime required");
  });
});

describe("updateSettings", () => {
  const hat = previewSnapshot().catalog.models.find((m) => m.architecture === "HAT")!.model_id;
  const other = previewSnapshot().catalog.models.find((m) => m.architecture !== "HAT")!.model_id;

  it.each([
    ["a HAT model keeps HDR with fp32 and no deflicker", hat, { video_hdr_mode: "preserve", precision: "fp32", deflicker: false }],
    ["a custom model keeps HDR", "__custom__", { video_hdr_mode: "preserve", precision: "fp32", deflicker: false }],
    ["another model falls back to tone mapping", other, { video_hdr_mode: "tone_map", precision: "fp16", deflicker: true }],
  ])("%s", async (_name, model, saved) => {
    const { backend, shell } = setup();
    await shell.start();
    shell.updateSettings({ task: "video", selected_model_id: model, precision: "fp16", deflicker: true });
    shell.updateSettings({ video_hdr_mode: "preserve" });
    // A save waits for the one before it.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const last = backend.calls.filter((c) => c.name === "save_settings").slice(-1)[0].args.settings as Record<string, unknown>;
    expect(last).toMatchObject(saved);
    expect(shell.settings).toMatchObject(saved);
  });

  it("ignores every change while a job runs", async () => {
    const { backend, shell, set } = setup();
    set(snapshot((s) => (s.runtime.active_job_id = "job-1")));
    await shell.start();
    shell.updateSettings({ batch_mode: true });
    expect(shell.settings.batch_mode).toBe(false);
    expect(count(backend, "save_settings")).toBe(0);
  });

  it("sends no save for a choice that changes nothing", async () => {
    const { backend, shell } = setup();
    await shell.start();
    const sent = async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      return count(backend, "save_settings");
    };
    shell.updateSettings({ task: shell.settings.task, output_scale: shell.settings.output_scale });
    expect(await sent()).toBe(0);
    shell.updateSettings({ output_scale: shell.settings.output_scale === 4 ? 2 : 4 });
    expect(await sent()).toBe(1);
  });

  it("after a refused save takes back the stored settings without another save", async () => {
    const { backend, shell } = setup({ save_settings: () => Promise.reject("An update is being installed") });
    const ensure = vi.fn();
    Object.assign(shell.hooks, { ensureModelChoice: ensure });
    await shell.start();
    ensure.mockClear();
    shell.updateSettings({ batch_mode: true });
    expect(shell.settings.batch_mode).toBe(true);
    await vi.waitFor(() => expect(shell.settings.batch_mode).toBe(false));
    expect(shell.modal.title).toBe("Could not save settings");
    expect(shell.modal.message).toBe("An update is being installed");
    expect(count(backend, "save_settings")).toBe(1);
    expect(ensure).not.toHaveBeenCalled();
  });
});

describe("refreshState", () => {
  it("keeps the copy's settings when a save was on its way while the snapshot was read", async () => {
    let answerSave = () => {};
    let hold: Promise<unknown> | null = null;
    const { shell, set } = setup({
      save_settings: () => new Promise((resolve) => (answerSave = () => resolve(null))),
      get_snapshot: async () => {
        const stale = snapshot();
        await hold;
        return stale;
      },
    });
    set(snapshot());
    await shell.start();
    // The back end still holds the old batch mode while the save waits.
    shell.updateSettings({ batch_mode: true });
    await shell.refreshState();
    expect(shell.settings.batch_mode).toBe(true);
    answerSave();
    await new Promise((resolve) => setTimeout(resolve, 0));
    // A save that starts and ends while a snapshot read before it is on its way back.
    let release = () => {};
    hold = new Promise<void>((resolve) => (release = resolve));
    const reading = shell.refreshState();
    shell.updateSettings({ interface_scale: 125 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    answerSave();
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await reading;
    hold = null;
    expect(shell.settings).toMatchObject({ batch_mode: true, interface_scale: 125 });
    // With nothing saving, the back end's settings are taken.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await shell.refreshState();
    expect(shell.settings.batch_mode).toBe(false);
  });

  it("keeps page-only probe fields of items still pending and the running job's live preview", async () => {
    const { shell, set } = setup();
    set(snapshot((s) => {
      s.media = [item("a", { probe_status: "pending" }), item("b", { probe_status: "pending" })];
      s.runtime.active_job_id = "job-1";
    }));
    await shell.start();
    shell.snapshot = {
      ...shell.snapshot,
      media: [item("a", { probe_status: "pending", probe_stage: "decoding", probe_started_at: 7 }), item("b", { probe_status: "pending", probe_stage: "x", probe_started_at: 8 })],
      runtime: { ...shell.snapshot.runtime, result_preview_data_url: "data:image/jpeg;base64,LIVE" },
    };
    set(snapshot((s) => {
      s.media = [item("a", { probe_status: "pending" }), item("b", { probe_status: "ready" })];
      s.runtime.active_job_id = "job-1";
    }));
    await shell.refreshState();
    expect(shell.snapshot.media[0]).toMatchObject({ probe_stage: "decoding", probe_started_at: 7 });
    expect(shell.snapshot.media[1].probe_stage).toBeUndefined();
    expect(shell.snapshot.runtime.result_preview_data_url).toBe("data:image/jpeg;base64,LIVE");

    set(snapshot((s) => (s.runtime.active_job_id = "job-2")));
    await shell.refreshState();
    expect(shell.snapshot.runtime.result_preview_data_url).toBe("");
  });

  it("keeps its own copy of each item the refresh did not change, and takes every change", async () => {
    const { shell, set } = setup();
    const preview = (n: number) => `data:image/jpeg;base64,${String(n).repeat(64)}`;
    const stored = () => [
      item("same", { preview_data_url: preview(1), width: 4, height: 3 }),
      item("resized", { preview_data_url: preview(2), width: 4, height: 3 }),
      item("reselected", { preview_data_url: preview(3) }),
      item("probing", { probe_status: "pending" }),
    ];
    set(snapshot((s) => (s.media = stored())));
    await shell.start();
    const before = shell.snapshot.media;
    // Fresh objects with equal values, as every answer brings.
    set(snapshot((s) => {
      s.media = [...stored(), item("added")];
      s.media[1].width = 8;
      s.media[2].selected = true;
    }));
    await shell.refreshState();
    const after = shell.snapshot.media;
    expect(after[0]).toBe(before[0]);
    expect(after[3]).toBe(before[3]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1].width).toBe(8);
    expect(after[2].selected).toBe(true);
    expect(after[4].id).toBe("added");
    // An item that dropped a field the page's copy holds is taken anew.
    shell.snapshot = { ...shell.snapshot, media: after.map((m, i) => (i === 0 ? { ...m, probe_stage: "x" } : m)) };
    await shell.refreshState();
    expect(shell.snapshot.media[0].probe_stage).toBeUndefined();
  });

  it("keeps the last copy when the refresh fails", async () => {
    const { shell } = setup({ get_snapshot: () => Promise.reject("gone") });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await shell.start();
    const before = shell.snapshot;
    await shell.refreshState();
    expect(shell.snapshot).toBe(before);
    expect(log).toHaveBeenCalledWith("Could not refresh Brivane state", "gone");
    log.mockRestore();
  });
});

describe("timed folding", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns a burst of state changes into one reload 80 ms after the last", async () => {
    const { backend, shell } = setup();
    await shell.start();
    for (let i = 0; i < 3; i++) {
      backend.emit("state-changed");
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(count(backend, "get_snapshot")).toBe(0);
    await vi.advanceTimersByTimeAsync(80);
    expect(count(backend, "get_snapshot")).toBe(1);
  });

  it("folds the newest progress once per 100 ms and drops one of a finished job", async () => {
    const { backend, shell, set } = setup();
    set(snapshot((s) => (s.runtime.active_job_id = "job-1")));
    await shell.start();
    const progress = (percentage: number) => backend.emit("worker-message", { type: "progress", data: { job_id: "job-1", percentage } });
    progress(10);
    progress(20);
    expect(shell.snapshot.runtime.progress).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.snapshot.runtime.progress).toBe(20);

    progress(30);
    set(snapshot((s) => (s.runtime.progress = 100)));
    backend.emit("worker-message", { type: "job_completed", data: { job_id: "job-1" } });
    // A late progress message of the job that has just completed never revives it.
    progress(40);
    await vi.advanceTimersByTimeAsync(100);
    expect(shell.snapshot.runtime.active_job_id).toBe("");
    expect(shell.snapshot.runtime.progress).toBe(100);
  });

  it("ignores progress while a cancel is in flight and folds the cancellation", async () => {
    const { backend, shell, set } = setup();
    set(snapshot((s) => (s.runtime.active_job_id = "job-1")));
    await shell.start();
    shell.localCancel = true;
    backend.emit("worker-message", { type: "progress", data: { job_id: "job-1", percentage: 50 } });
    await vi.advanceTimersByTimeAsync(200);
    expect(shell.snapshot.runtime.progress).toBe(0);
    backend.emit("worker-message", { type: "job_cancelled", data: { job_id: "job-1" } });
    expect(shell.snapshot.runtime.status_title).toBe("Cancelled");
  });
});

describe("onWorkerMessage routing", () => {
  it("sends tiles and frames to the preview stage and keeps preview sequences increasing", async () => {
    const tiles: string[] = [];
    const { backend, shell, set } = setup({}, {
      queueProgressiveTile: (data) => tiles.push(`${data.preview_kind ?? "tile"}:${data.sequence ?? ""}:${data.phase ?? ""}`),
      queueVideoSource: (data) => tiles.push(`source:${data.sequence}`),
    });
    set(snapshot((s) => (s.runtime.active_job_id = "job-1")));
    await shell.start();
    const frame = (sequence: number, kind = "tile", jobId = "job-1") =>
      backend.emit("worker-message", { type: "live_preview_frame", data: { job_id: jobId, sequence, preview_kind: kind } });
    frame(1);
    frame(1);
    frame(2, "tile", "job-9");
    frame(3, "source_video");
    backend.emit("worker-message", { type: "tile_update", data: { job_id: "job-1" } });
    expect(tiles).toEqual(["tile:1:completed", "source:3", "tile::"]);
    backend.emit("worker-message", { type: "job_started", data: { job_id: "job-1" } });
    frame(1);
    expect(tiles[tiles.length - 1]).toBe("tile:1:completed");
  });

  it("shows and clears the live preview warning", async () => {
    const { backend, shell } = setup();
    await shell.start();
    backend.emit("worker-message", { type: "live_preview_warning", data: {} });
    expect(shell.previewWarning).toBe("A sampled enhanced preview could not be displayed.");
    backend.emit("worker-message", { type: "job_failed", data: {} });
    expect(shell.previewWarning).toBe("");
  });

  it.each([
    ["job_started of the shown item", "job_started", "job-a", 1],
    ["job_completed of the shown item", "job_completed", "job-a", 1],
    ["video_job_completed of the shown item", "video_job_completed", "job-a", 1],
    ["job_started of another item", "job_started", "job-b", 0],
    ["job_completed of another item", "job_completed", "job-b", 0],
    ["video_job_completed of another item", "video_job_completed", "job-b", 0],
    ["job_started of a job not in the list", "job_started", "job-x", 1],
    ["job_failed of the shown item", "job_failed", "job-a", 0],
  ])("resets the view for %s", async (_name, type, jobId, resets) => {
    const resetView = vi.fn();
    const { backend, shell, set } = setup({}, { resetView });
    set(snapshot((s) => {
      s.media = [item("a", { selected: true }), item("b")];
      s.jobs = [job("job-a", "a", "queued"), job("job-b", "b", "queued")];
    }));
    await shell.start();
    backend.emit("worker-message", { type, data: { job_id: jobId } });
    expect(resetView).toHaveBeenCalledTimes(resets);
  });

  it("ignores tiles of another item than the selected one", async () => {
    const tiles = vi.fn();
    const { backend, shell, set } = setup({}, { queueProgressiveTile: tiles });
    set(snapshot((s) => {
      s.media = [item("a"), item("b", { selected: true })];
      s.jobs = [job("job-1", "a", "running")];
      s.runtime.active_job_id = "job-1";
    }));
    await shell.start();
    backend.emit("worker-message", { type: "tile_update", data: { job_id: "job-1" } });
    expect(tiles).not.toHaveBeenCalled();
  });
});

describe("a job that ends without an outcome message", () => {
  const reason = "The inference engine was terminated by signal 9 (SIGKILL). Last confirmed stage: Enhancing.";
  const ended = (status: string, title: string, active = "") =>
    snapshot((s) => {
      s.media = [item("a", { selected: true })];
      s.jobs = [{ ...job("job-a", "a", status), error: status === "interrupted" ? reason : "" }];
      s.runtime.active_job_id = active;
      s.runtime.status_title = title;
      s.runtime.status_detail = `${title} detail`;
    });

  it.each([
    { name: "the engine stopped", fresh: ended("interrupted", "Engine stopped"), reset: true, title: "Engine stopped", detail: "Engine stopped detail" },
    // A new engine is up: the status reads as after a failed job.
    { name: "a new engine is ready", fresh: ended("interrupted", "Ready"), reset: true, title: "Could not finish", detail: reason },
    { name: "a stalled cancel stopped the engine", fresh: ended("cancelled", "Cancelled"), reset: true, title: "Cancelled", detail: "Cancelled detail" },
    { name: "the job still runs", fresh: ended("running", "Enhancing", "job-a"), reset: false, title: "Enhancing", detail: "Enhancing detail" },
  ])("when $name, the refresh clears its live preview as an outcome would", async ({ fresh, reset, title, detail }) => {
    const resetProgressivePreview = vi.fn();
    const { backend, shell, set } = setup({}, { resetProgressivePreview });
    set(ended("running", "Enhancing", "job-a"));
    await shell.start();
    backend.emit("worker-message", { type: "live_preview_warning", data: { message: "one sample was lost" } });
    set(fresh);
    await shell.refreshState();
    expect(resetProgressivePreview.mock.calls).toEqual(reset ? [[null]] : []);
    expect(shell.previewWarning).toBe(reset ? "" : "one sample was lost");
    const status = shell.interruption ?? { title: shell.snapshot.runtime.status_title, detail: shell.snapshot.runtime.status_detail };
    expect([status.title, status.detail]).toEqual([title, detail]);
  });

  it.each([
    { name: "the newest job interrupted, nothing running", edit: () => {}, title: "Could not finish", detail: reason },
    {
      name: "an interrupted job without a reason",
      edit: (s: AppSnapshot) => (s.jobs[0].error = ""),
      title: "Could not finish",
      detail: "Unknown worker error.",
    },
    {
      name: "a newer job completed",
      edit: (s: AppSnapshot) => s.jobs.unshift(job("job-b", "a", "completed")),
      title: "Ready",
      detail: "Ready detail",
    },
    {
      name: "a job running",
      edit: (s: AppSnapshot) => (s.runtime.active_job_id = "job-b"),
      title: "Ready",
      detail: "Ready detail",
    },
    {
      name: "an engine that could not start again",
      edit: (s: AppSnapshot) => (s.runtime.status_title = "Engine unavailable"),
      title: "Engine unavailable",
      detail: "Ready detail",
    },
  ])("at start-up with $name the status reads accordingly", async ({ edit, title, detail }) => {
    const { shell, set } = setup();
    const s = ended("interrupted", "Ready");
    edit(s);
    set(s);
    await shell.start();
    const status = shell.interruption ?? { title: shell.snapshot.runtime.status_title, detail: shell.snapshot.runtime.status_detail };
    expect([status.title, status.detail]).toEqual([title, detail]);
  });

  it("each item shows its newest job when it failed or was interrupted", () => {
    const jobs = [
      job("a2", "a", "failed"),
      job("b2", "b", "completed"),
      job("c2", "c", "queued"),
      job("a1", "a", "completed"),
      job("b1", "b", "interrupted"),
      job("c1", "c", "interrupted"),
      job("d1", "d", "interrupted"),
      job("e1", "e", "cancelled"),
    ];
    expect([...failedJobsByMedia(jobs)].map(([media, j]) => [media, j.id])).toEqual([
      ["a", "a2"],
      ["d", "d1"],
    ]);
  });
});

describe("benchmark messages", () => {
  const jpeg = "data:image/jpeg;base64,";
  const preview = (device: string, scene: string, input = `${jpeg}AA`, output = `${jpeg}BB`, jobId = "benchmark-1") => ({
    type: "benchmark_preview",
    data: { job_id: jobId, render: { device, scene_id: scene, input_data_url: input, output_data_url: output } },
  });
  const renders = (shell: ShellState) => shell.benchmarkRenders.map((r) => `${r.device}/${r.scene_id}:${r.output_data_url.slice(jpeg.length)}`);

  async function running() {
    const env = setup();
    env.set(snapshot((s) => (s.runtime.active_job_id = "benchmark-1")));
    await env.shell.start();
    return env;
  }

  it("keeps one render per device and scene, newest last, and only JPEG data URLs of the running benchmark", async () => {
    const { backend, shell } = await running();
    backend.emit("worker-message", preview("cuda:0", "s1-classroom"));
    backend.emit("worker-message", preview("cpu", "s1-classroom"));
    backend.emit("worker-message", preview("cuda:0", "s1-classroom", `${jpeg}AA`, `${jpeg}CC`));
    backend.emit("worker-message", preview("cuda:0", "s2-gallery", "data:image/png;base64,AA"));
    backend.emit("worker-message", preview("cuda:0", "s2-gallery", `${jpeg}AA`, "https://example.com/x.jpg"));
    backend.emit("worker-message", preview("cuda:0", "s3-gallery-encode", `${jpeg}AA`, `${jpeg}DD`, "benchmark-old"));
    expect(renders(shell)).toEqual(["cpu/s1-classroom:BB", "cuda:0/s1-classroom:CC"]);
    expect(shell.snapshot.runtime.active_job_id).toBe("benchmark-1");
  });

  it("takes tiles of the running benchmark only and forgets renders and tile when a run starts or ends", async () => {
    const { backend, shell } = await running();
    backend.emit("worker-message", { type: "benchmark_tile", data: { job_id: "benchmark-old", phase: "started" } });
    expect(shell.benchmarkTile).toBeNull();
    backend.emit("worker-message", { type: "benchmark_tile", data: { job_id: "benchmark-1", phase: "started" } });
    expect(shell.benchmarkTile).toMatchObject({ phase: "started" });
    backend.emit("worker-message", preview("cpu", "s1-classroom"));
    backend.emit("worker-message", { type: "benchmark_completed", data: { result: null } });
    expect(shell.benchmarkRenders).toEqual([]);
    backend.emit("worker-message", preview("cpu", "s1-classroom"));
    backend.emit("worker-message", { type: "benchmark_started", data: { job_id: "benchmark-1" } });
    expect(shell.benchmarkRenders).toEqual([]);
    expect(shell.benchmarkTile).toBeNull();
    // Started is folded as usual.
    expect(shell.snapshot.runtime.status_title).toBe("Benchmark running");
  });
});

describe("derived values and actions", () => {
  it("derives the queue, the selected item's result and the title", async () => {
    const { shell, set } = setup();
    set(snapshot((s) => {
      s.media = [item("a"), item("b", { selected: true, name: "b.png" })];
      s.jobs = [job("j3", "a", "queued"), job("j2", "b", "completed", "/out/b.png"), job("j1", "b", "completed", "/old.png")];
    }));
    await shell.start();
    expect(shell.queuedCount).toBe(1);
    expect(shell.completedOutput).toBe("/out/b.png");
    expect(shell.documentTitle).toBe("b.png — Brivane");
    expect([...shell.inflightMediaIds]).toEqual(["a"]);
  });

  it.each([
    ["selecting", "select_media", (s: ShellState) => s.selectQueueMedia("a"), "Could not select media"],
    ["removing", "remove_media", (s: ShellState) => s.removeMedia("a"), "Could not remove “a.png”"],
    ["removing an item already gone", "remove_media", (s: ShellState) => s.removeMedia("gone"), "Could not remove media"],
    ["clearing", "clear_media", (s: ShellState) => s.clearMedia(), "Could not clear the media queue"],
    ["revealing", "reveal_result", (s: ShellState) => s.revealResult("/x"), "Could not open the result"],
    ["opening", "open_result", (s: ShellState) => s.openResult("/x"), "Could not open the result"],
  ])("a refusal while %s shows its modal", async (_name, command, act, title) => {
    const { shell, set } = setup({ [command]: () => Promise.reject("wait for the current queue to finish") });
    set(snapshot((s) => (s.media = [item("a", { name: "a.png" })])));
    await shell.start();
    await act(shell);
    expect(shell.modal).toMatchObject({ title, message: "wait for the current queue to finish" });
  });

  it("adds chosen files, or reports a refused add, and a drop keeps its own title", async () => {
    const { backend, shell } = setup({ add_media: () => Promise.reject("unsupported media file type") });
    await shell.start();
    backend.dialogAnswers = ["/one.heic"];
    await shell.addFiles();
    expect(backend.calls.find((c) => c.name === "add_media")?.args).toEqual({ paths: ["/one.heic"], replace: false });
    expect(shell.modal).toMatchObject({ title: "Could not add media", message: "unsupported media file type" });
    shell.closeModal();
    backend.emit("webview-drag-drop", { type: "drop", paths: ["/x.png"] });
    await vi.waitFor(() => expect(shell.modal.title).toBe("Could not add dropped files"));
  });

  it("adds a folder as a batch into its results folder; an empty folder changes nothing", async () => {
    const scans: string[][] = [[], ["/f/a.png"]];
    const { backend, shell } = setup({ scan_media_folder: () => scans.shift(), add_media: () => null });
    await shell.start();
    backend.dialogAnswers = ["/f"];
    await shell.addFolder();
    expect(count(backend, "add_media")).toBe(0);
    expect(count(backend, "save_settings")).toBe(0);
    backend.dialogAnswers = ["/f"];
    shell.compactView = "media";
    await shell.addFolder();
    const saved = backend.calls.find((c) => c.name === "save_settings")!.args.settings as Record<string, unknown>;
    expect(saved).toMatchObject({ batch_mode: true, output_directory: "/f/Brivane Results" });
    expect(shell.compactView).toBe("preview");
  });
});

describe("messages", () => {
  const shown = (shell: ShellState) => ({ ...shell.modal, summary: shell.diagnosticsText, waiting: shell.messagesWaiting });

  it("wait their turn: each shows once the one before it is closed, and none is lost", () => {
    const { shell } = setup();
    shell.showModal("Could not open requested media", "No such file: /photos/gone.png");
    const first = shell.modalKey;
    shell.showModal("Recipe not found", "No saved recipe named “Night” exists.");
    // A repeat of the same refusal is a message of its own, seen in its turn.
    shell.showModal("Recipe not found", "No saved recipe named “Night” exists.");
    // The panels are no messages: they neither wait nor make a message wait.
    shell.showModal("Performance & Diagnostics", "", "performance");
    shell.showModal("Diagnostics copied", "Private file paths and media names were intentionally omitted.", "message", "Brivane 9.9.9");
    shell.showModal("", "a message without a title shows nothing");
    const seen = [];
    while (shell.modal.title) {
      seen.push(shown(shell));
      const key = shell.modalKey;
      shell.closeModal();
      expect(shell.modalKey).not.toBe(key);
    }
    expect(seen).toEqual([
      { title: "Could not open requested media", message: "No such file: /photos/gone.png", kind: "message", summary: "", waiting: 3 },
      { title: "Recipe not found", message: "No saved recipe named “Night” exists.", kind: "message", summary: "", waiting: 2 },
      { title: "Recipe not found", message: "No saved recipe named “Night” exists.", kind: "message", summary: "", waiting: 1 },
      {
        title: "Diagnostics copied",
        message: "Private file paths and media names were intentionally omitted.",
        kind: "message",
        summary: "Brivane 9.9.9",
        waiting: 0,
      },
    ]);
    expect(first).not.toBe(0);
    expect(shown(shell)).toEqual({ title: "", message: "", kind: "message", summary: "", waiting: 0 });
    expect(shell.panel.title).toBe("Performance & Diagnostics");
  });

  it("a panel opened again, in place of another or the same, counts as a new opening", () => {
    const { shell } = setup();
    const openings = [
      ["Performance & Diagnostics", "performance"],
      ["System Integrations", "integrations"],
      ["System Integrations", "integrations"],
    ] as const;
    const counts = openings.map(([title, kind]) => {
      shell.showModal(title, "", kind);
      return shell.panelOpening;
    });
    expect(new Set(counts).size).toBe(openings.length);
    expect(shell.panel.title).toBe("System Integrations");
    expect(shell.modal.title).toBe("");
  });
});
