import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { InspectorState } from "../inspector/inspector.svelte";
import { recipeFromSettings } from "../inspector/recipes";
import { catalogSnapshot, install, job, media } from "../inspector/test_fixture";
import type { AppSnapshot, LaunchIntent, MediaItem, UiSettings } from "../records/records";
import { ShellState } from "../shell/shell.svelte";
import { AUTO_START_COLLECT_MS, LaunchState, findRecipeByName } from "./launch.svelte";
import { launchPage } from "./wiring";

const intent = (extra: Partial<LaunchIntent> = {}): LaunchIntent => ({
  files: [],
  preset: null,
  recipe: null,
  auto_start: false,
  ...extra,
});

/** An engine-ready snapshot whose Quick upscaler is installed, so images can start at once. */
function ready(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  return catalogSnapshot((s) => {
    install(s, "span_photo_x4");
    s.settings.selected_model_id = "span_photo_x4";
    s.settings.quality = "quick";
    s.media = [];
    change(s);
  });
}

/** An item as the back end lists the file at this path: its id is the path without the first "/". */
const listed = (path: string, extra: Partial<MediaItem> = {}) =>
  media(path.slice(1), { path, name: path.split("/").pop(), kind: path.endsWith(".mp4") ? "video" : "image", ...extra });

/**
 * The back end as the page sees it: added paths become items (".mp4" a video) with the probe
 * status `probe` gives; `refuse` names paths whose add is refused; `start` answers the starts.
 */
function world(
  initial: AppSnapshot,
  options: {
    probe?: (path: string) => MediaItem["probe_status"];
    refuse?: string[];
    start?: () => unknown;
    /** Folders and the media files right inside them. */
    folders?: Record<string, string[]>;
  } = {},
) {
  let current = initial;
  const queue: LaunchIntent[][] = [];
  const backend = new FakeBackend({
    get_snapshot: () => structuredClone(current),
    save_settings: (args) => {
      current = { ...current, settings: args.settings as UiSettings };
      return null;
    },
    take_launch_intents: () => queue.shift() ?? [],
    add_media: (args) => {
      // Stored as the back end stores them: folders expanded, "." and ".." resolved.
      const paths = (args.paths as string[]).flatMap((p) => options.folders?.[p] ?? [new URL(p, "file:///").pathname]);
      if (paths.some((p) => options.refuse?.includes(p))) throw "unsupported media file type";
      // A path already listed keeps its item.
      const added = paths
        .filter((path) => !current.media.some((m) => m.path === path))
        .map((path) => listed(path, { probe_status: options.probe?.(path) ?? "ready" }));
      current = { ...current, media: [...current.media, ...added] };
      return null;
    },
    select_media: (args) => {
      current = { ...current, media: current.media.map((m) => ({ ...m, selected: m.id === args.id })) };
      return null;
    },
    remove_media: (args) => {
      current = { ...current, media: current.media.filter((m) => m.id !== args.id) };
      return null;
    },
    clear_media: () => {
      current = { ...current, media: [] };
      return null;
    },
    start_jobs: () => options.start?.() ?? null,
    start_edit: () => options.start?.() ?? null,
  });
  let inspector: InspectorState | null = null;
  let launch: LaunchState | null = null;
  const shell = new ShellState(createDesktopApi(() => backend), {
    syncTaskToMedia: () => inspector?.syncTaskToMedia(),
    ensureModelChoice: () => inspector?.ensureModelChoice(),
    tryAutoStart: () => launch?.tryAutoStart(),
    cancelAutoStart: () => launch?.cancelAutoStart(),
    disarmAutoStart: (ids) => launch?.disarm(ids) ?? (() => {}),
  });
  shell.snapshot = structuredClone(current);
  shell.booting = false;
  inspector = new InspectorState(shell);
  launch = new LaunchState(launchPage(shell, inspector));
  return {
    backend,
    shell,
    inspector,
    launch,
    queue,
    change: (edit: (s: AppSnapshot) => void) => {
      current = structuredClone(current);
      edit(current);
    },
    starts: () => backend.calls.filter((c) => c.name === "start_jobs").map((c) => (c.args.input as { media_ids: string[]; batch_mode: boolean })),
    count: (name: string) => backend.calls.filter((c) => c.name === name).length,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("draining launch requests", () => {
  it("takes until the back end answers empty, and a request during a drain asks for one more round", async () => {
    const w = world(ready());
    w.queue.push([intent({ files: ["/a.png"] })], [intent({ files: ["/b.png"] })]);
    await w.launch.drainLaunchIntents();
    expect(w.shell.snapshot.media.map((m) => m.id)).toEqual(["a.png", "b.png"]);
    // The newest request's first item is selected.
    expect(w.shell.selectedItem?.id).toBe("b.png");

    w.queue.push([intent({ files: ["/c.png"] })]);
    const first = w.launch.drainLaunchIntents();
    void w.launch.drainLaunchIntents();
    await first;
    expect(w.shell.snapshot.media.map((m) => m.id)).toEqual(["a.png", "b.png", "c.png"]);
    // Three takes with requests, the empty answers ending the first drain and the asked-for round.
    expect(w.count("take_launch_intents")).toBe(6);
  });

  it("applies the other requests of an answer when one is refused, showing the refusal", async () => {
    const w = world(ready(), { refuse: ["/bad.png"] });
    w.queue.push([intent({ files: ["/bad.png"], auto_start: true }), intent({ files: ["/good.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    expect(w.shell.modal).toMatchObject({ title: "Could not open requested media", message: "unsupported media file type" });
    expect(w.shell.snapshot.media.map((m) => m.id)).toEqual(["good.png"]);
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.starts()).toEqual([expect.objectContaining({ media_ids: ["good.png"], batch_mode: false })]);
  });

  it("shows a refused take and ends the drain", async () => {
    const failing = new FakeBackend({ take_launch_intents: () => Promise.reject("internal state lock was poisoned") });
    const shell = new ShellState(createDesktopApi(() => failing));
    const launch = new LaunchState(launchPage(shell, new InspectorState(shell)));
    await launch.drainLaunchIntents();
    expect(shell.modal).toMatchObject({ title: "Could not open requested media", message: "internal state lock was poisoned" });
    expect(launch.draining).toBe(false);
  });
});

describe("recipes named by a request", () => {
  it.each([
    ["Night Scan", "Night Scan", "Night Scan"],
    ["night scan", "Night Scan", "Night Scan"],
    ["NIGHT SCAN", "Night Scan", "Night Scan"],
    ["Night", "Night Scan", null],
    ["Ärger", "ärger", "ärger"],
  ])("%s against a saved %s finds %s", (wanted, saved, found) => {
    const s = ready();
    const recipe = recipeFromSettings(s, s.settings, "r1", saved);
    expect(findRecipeByName([recipe], wanted)?.name ?? null).toBe(found);
  });

  it("applies a recipe named in other letter case, and a missing one drops only its own automatic start", async () => {
    const w = world(
      ready((s) => {
        const best = { ...s.settings, selected_model_id: "realesrgan_x2plus", output_scale: 2, quality: "" };
        s.recipes = [recipeFromSettings(s, best, "r1", "Two Times")];
      }),
    );
    w.queue.push([
      intent({ files: ["/a.png"], recipe: "two times" }),
      intent({ files: ["/b.png"], auto_start: true }),
      intent({ files: ["/c.png"], recipe: "Nowhere", auto_start: true }),
    ]);
    await w.launch.drainLaunchIntents();
    expect(w.shell.settings.selected_model_id).toBe("realesrgan_x2plus");
    expect(w.shell.modal).toMatchObject({ title: "Recipe not found", message: "No saved recipe named “Nowhere” exists." });
    expect(w.launch.collecting).toEqual(["b.png"]);
  });
});

describe("the automatic start", () => {
  it("starts requests that arrive within 300 ms of each other as one batch, later ones on their own", async () => {
    const w = world(ready());
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS - 50);
    w.queue.push([intent({ files: ["/b.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    // The second request restarted the timer.
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS - 50);
    expect(w.starts()).toEqual([]);
    await vi.advanceTimersByTimeAsync(50);
    expect(w.starts()).toEqual([expect.objectContaining({ media_ids: ["a.png", "b.png"], batch_mode: true })]);
    expect(w.shell.settings.batch_mode).toBe(true);

    w.queue.push([intent({ files: ["/c.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.starts().map((s) => s.media_ids)).toEqual([["a.png", "b.png"], ["c.png"]]);
  });

  it("waits for probes and the engine, and starts at the first refresh after both are ready", async () => {
    const w = world(ready((s) => (s.runtime.worker = "starting")), { probe: () => "pending" });
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.launch.armed).toEqual(["a.png"]);

    w.change((s) => (s.media[0].probe_status = "ready"));
    await w.shell.refreshState();
    expect(w.starts()).toEqual([]);
    expect(w.launch.armed).toEqual(["a.png"]);

    w.change((s) => (s.runtime.worker = "ready"));
    await w.shell.refreshState();
    expect(w.starts().map((s) => s.media_ids)).toEqual([["a.png"]]);
    expect(w.launch.armed).toEqual([]);
  });

  it("waits for a running batch to end, also between two of its jobs", async () => {
    const w = world(ready((s) => (s.media = [listed("/x.png")])), { probe: () => "pending" });
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    // Meanwhile a batch runs: its first job has ended and the runtime names none while the next waits.
    w.change((s) => {
      s.media[1].probe_status = "ready";
      s.jobs = [job("x.png", { status: "completed" }), job("y.png")];
    });
    await w.shell.refreshState();
    expect(w.starts()).toEqual([]);
    expect(w.launch.armed).toEqual(["a.png"]);

    w.change((s) => (s.jobs[1].status = "completed"));
    await w.shell.refreshState();
    expect(w.starts().map((s) => s.media_ids)).toEqual([["a.png"]]);
  });

  it.each([
    {
      name: "a failed probe",
      probe: (path: string) => (path === "/a.png" ? ("failed" as const) : ("pending" as const)),
      edit: () => {},
      title: "Could not inspect requested media",
      message: "At least one file could not be read, so automatic processing was cancelled.",
    },
    {
      name: "a task that does not fit",
      probe: () => "pending" as const,
      // The task changed while the items were being probed.
      edit: (s: AppSnapshot) => (s.settings.task = "video"),
      title: "Task does not match the requested media",
      message: "The files remain in Brivane. Choose a compatible task or recipe, then start them manually.",
    },
  ])("gives up on $name once no item is still being probed", async ({ probe, edit, title, message }) => {
    const w = world(ready(), { probe });
    w.queue.push([intent({ files: ["/a.png", "/b.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.shell.modal.title).toBe("");
    expect(w.launch.armed).toEqual(["a.png", "b.png"]);

    w.change((s) => {
      for (const m of s.media) if (m.probe_status === "pending") m.probe_status = "ready";
      edit(s);
    });
    await w.shell.refreshState();
    expect(w.shell.modal).toMatchObject({ title, message });
    expect(w.launch.armed).toEqual([]);
    await w.shell.refreshState();
    expect(w.starts()).toEqual([]);
  });

  it("gives up on items armed together that turn out to be of both kinds", async () => {
    const w = world(ready());
    w.queue.push([intent({ files: ["/a.png"], auto_start: true }), intent({ files: ["/v.mp4"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.shell.modal).toMatchObject({
      title: "Mixed media needs two runs",
      message: "Images and videos use different tasks. They remain in the media list; choose one type and start it from Brivane.",
    });
    expect(w.starts()).toEqual([]);
  });

  it("does not cover an open FFmpeg notice with the failed-probe modal", async () => {
    const w = world(ready(), { probe: () => "failed" });
    w.inspector.ffmpegNotice = { context: "open", paths: ["/a.png"] };
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.shell.modal.title).toBe("");
    expect(w.launch.armed).toEqual([]);
  });

  it.each([
    {
      name: "an image and a video in one request",
      files: ["/a.png", "/v.mp4"],
      title: "Mixed media needs two runs",
      message: "Images and videos use different tasks. They were added safely; choose one media type and start it from Brivane.",
      media: ["a.png", "v.mp4"],
    },
    {
      name: "no files and nothing selected",
      files: [],
      title: "Nothing to start",
      message: "The launch request did not contain compatible media.",
      media: [],
    },
  ])("refuses $name and keeps what was added", async ({ files, title, message, media: kept }) => {
    const w = world(ready());
    w.queue.push([intent({ files, auto_start: true })]);
    await w.launch.drainLaunchIntents();
    expect(w.shell.modal).toMatchObject({ title, message });
    expect(w.shell.snapshot.media.map((m) => m.id)).toEqual(kept);
    expect(w.launch.collecting).toEqual([]);
  });

  const abc = ["/a.png", "/b.png", "/c.png"];
  it.each([
    { name: "a listed file in Single mode", before: abc, batch: false, files: ["/a.png"], started: [["a.png"]], shown: "a.png" },
    { name: "a listed file in Batch mode", before: abc, batch: true, files: ["/c.png"], started: [["c.png"]], shown: "c.png" },
    { name: "the selected file", before: abc, batch: false, files: ["/b.png"], started: [["b.png"]], shown: "b.png" },
    { name: "a new file", before: abc, batch: true, files: ["/d.png"], started: [["d.png"]], shown: "d.png" },
    // In list order, and as one batch; the new item is shown, as it is without listed ones.
    { name: "new and listed files", before: abc, batch: false, files: ["/d.png", "/a.png"], started: [["a.png", "d.png"]], shown: "d.png" },
    { name: "a listed file spelled otherwise", before: abc, batch: false, files: ["/x/../c.png"], started: [["c.png"]], shown: "c.png" },
    {
      name: "a folder: the items right inside it, listed or new",
      before: ["/a.png", "/album/one.png", "/album/deeper/three.png"],
      batch: false,
      files: ["/album/"],
      started: [["album/one.png", "album/two.png"]],
      shown: "album/two.png",
    },
    { name: "a listed video, the task following it", before: ["/a.png", "/b.png", "/v.mp4"], batch: true, files: ["/v.mp4"], started: [["v.mp4"]], shown: "v.mp4", task: "video" },
  ])("a request with --auto-start naming $name starts only what it names", async ({ before, batch, files, started, shown, task }) => {
    const w = world(
      ready((s) => {
        s.media = before.map((path) => listed(path, { selected: path === "/b.png" }));
        s.settings.batch_mode = batch;
      }),
      { folders: { "/album/": ["/album/one.png", "/album/two.png"] } },
    );
    w.queue.push([intent({ files, auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.shell.selectedItem?.id).toBe(shown);
    expect(w.shell.settings.task).toBe(task ?? "upscale");
    expect(w.starts()).toEqual(started.map((ids) => expect.objectContaining({ media_ids: ids, batch_mode: ids.length > 1 })));
    expect(w.shell.snapshot.media.filter((m) => m.selected).map((m) => m.id)).toEqual([shown]);
  });

  it("a second request while the first waits for its probe: both start, each once", async () => {
    let probing = true;
    const w = world(ready(), { probe: (path) => (path === "/slow.png" && probing ? "pending" : "ready") });
    w.queue.push([intent({ files: ["/slow.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(400);
    expect(w.launch.armed).toEqual(["slow.png"]);
    probing = false;
    w.queue.push([intent({ files: ["/two.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.starts()).toEqual([]);
    expect(w.launch.armed).toEqual(["slow.png", "two.png"]);
    // Both wait in Batch, as requests collected together do.
    expect(w.shell.settings.batch_mode).toBe(true);

    w.change((s) => (s.media.find((m) => m.id === "slow.png")!.probe_status = "ready"));
    await w.shell.refreshState();
    await w.shell.refreshState();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.starts()).toEqual([expect.objectContaining({ media_ids: ["slow.png", "two.png"], batch_mode: true })]);
    expect(w.launch.armed).toEqual([]);
  });

  it("without files starts every fitting item in batch mode, else the selected item", async () => {
    const items = [media("a.png", { selected: true }), media("b.png"), media("v.mp4", { kind: "video" })];
    for (const [batch, expected] of [
      [true, ["a.png", "b.png"]],
      [false, ["a.png"]],
    ] as const) {
      const w = world(ready((s) => ((s.media = structuredClone(items)), (s.settings.batch_mode = batch))));
      w.queue.push([intent({ auto_start: true })]);
      await w.launch.drainLaunchIntents();
      await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
      expect(w.starts().map((s) => s.media_ids)).toEqual([expected]);
    }
  });

  it("cancelAutoStart forgets both sets and stops the timer", async () => {
    const w = world(ready());
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    w.launch.cancelAutoStart();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS * 2);
    expect(w.launch.collecting).toEqual([]);
    expect(w.starts()).toEqual([]);
  });

  type World = ReturnType<typeof world>;
  const byHand = (w: World) => w.inspector.startProcessing();
  const editByHand = (w: World) => w.inspector.startEditing();
  it.each([
    { name: "taken", start: byHand, refuse: false, meanwhile: null, armed: [], after: [["a.png"]] },
    // Refused: the item never started, and starts on its own once it can.
    { name: "refused", start: byHand, refuse: true, meanwhile: null, armed: ["a.png"], after: [["a.png"], ["a.png"]] },
    { name: "refused as an edit", start: editByHand, refuse: true, meanwhile: null, armed: ["a.png"], after: [["a.png"], ["a.png"]] },
    {
      name: "refused after the item left the list",
      start: byHand,
      refuse: true,
      meanwhile: (w: World) => w.shell.removeMedia("a.png"),
      armed: [],
      after: [["a.png"]],
    },
    { name: "refused after the list was cleared", start: byHand, refuse: true, meanwhile: (w: World) => w.shell.clearMedia(), armed: [], after: [["a.png"]] },
  ])("a start by hand while the automatic start waits: $name", async ({ start, refuse, meanwhile, armed, after }) => {
    const edit = start === editByHand;
    let refusing = refuse;
    const w: World = world(
      ready((s) => {
        // The Quick model (or the editing model) is missing, so the request waits.
        s.catalog.models.find((m) => m.model_id === "span_photo_x4")!.installed = false;
        s.capabilities.devices = [{ ...s.capabilities.devices[0], id: "cuda", type: "cuda", total_memory: 64 * 2 ** 30 }];
        if (edit) s.settings.task = "edit";
      }),
      {
        start: async () => {
          if (!refusing) return null;
          refusing = false;
          await meanwhile?.(w);
          throw "the output folder cannot be written";
        },
      },
    );
    const started = () => w.backend.calls.filter((c) => c.name === (edit ? "start_edit" : "start_jobs"));
    const ids = () => started().map((c) => (edit ? [(c.args.input as { media_id: string }).media_id] : (c.args.input as { media_ids: string[] }).media_ids));
    w.queue.push([intent({ files: ["/a.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.launch.armed).toEqual(["a.png"]);
    if (edit) {
      w.shell.updateSettings({ edit_model_id: w.shell.snapshot.edit.models[0].model_id });
    } else {
      w.change((s) => install(s, "realesrgan_x2plus"));
      await w.shell.refreshState();
      w.shell.updateSettings({ selected_model_id: "realesrgan_x2plus", output_scale: 2 });
    }
    await start(w);
    expect(ids()).toEqual([["a.png"]]);
    expect(w.launch.armed).toEqual(armed);
    // Every condition of the automatic start now holds (a job started by hand has ended).
    if (edit) {
      w.change((s) => install(s, s.edit.models[0].model_id));
      Object.assign(w.inspector, { prompt: "a red door", runtimePath: "/runtime", termsAccepted: true });
    }
    await w.shell.refreshState();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(ids()).toEqual(after);
    expect(w.launch.armed).toEqual([]);
  });

  it.each([
    { name: "removed", leave: (w: ReturnType<typeof world>) => w.shell.removeMedia("b.png"), started: [["a.png"]] },
    { name: "cleared", leave: (w: ReturnType<typeof world>) => w.shell.clearMedia(), started: [] },
  ])("forgets items $name from the list while they wait, and starts the others", async ({ leave, started }) => {
    const w = world(ready(), { probe: () => "pending" });
    w.queue.push([intent({ files: ["/a.png", "/b.png"], auto_start: true })]);
    await w.launch.drainLaunchIntents();
    await vi.advanceTimersByTimeAsync(AUTO_START_COLLECT_MS);
    expect(w.launch.armed).toEqual(["a.png", "b.png"]);
    await leave(w);
    w.change((s) => s.media.forEach((m) => (m.probe_status = "ready")));
    await w.shell.refreshState();
    expect(w.starts().map((s) => s.media_ids)).toEqual(started);
    expect(w.launch.armed).toEqual([]);
  });
});
