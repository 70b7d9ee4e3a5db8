import { afterEach, describe, expect, it, vi } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import type { AppSnapshot } from "../records/records";
import { ShellState } from "../shell/shell.svelte";
import { InspectorState } from "./inspector.svelte";
import { catalogSnapshot, install, job, media } from "./test_fixture";

function setup(snapshot: AppSnapshot, commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const backend = new FakeBackend({ save_settings: () => null, get_snapshot: () => snapshot, ...commands });
  let inspector: InspectorState | null = null;
  const shell = new ShellState(createDesktopApi(() => backend), {
    syncTaskToMedia: () => inspector?.syncTaskToMedia(),
    ensureModelChoice: () => inspector?.ensureModelChoice(),
  });
  shell.snapshot = snapshot;
  shell.booting = false;
  inspector = new InspectorState(shell);
  const saves = () => backend.calls.filter((c) => c.name === "save_settings").map((c) => c.args.settings as AppSnapshot["settings"]);
  return { backend, shell, inspector, saves };
}

const select = (shell: ShellState, id: string) => {
  shell.snapshot = { ...shell.snapshot, media: shell.snapshot.media.map((m) => ({ ...m, selected: m.id === id })) };
};

describe("task switching follows the selected media", () => {
  it("goes to video for a video and back to Restore for an image; Restore is refused under a video", () => {
    const s = catalogSnapshot((x) => {
      x.settings.task = "denoise";
      x.media = [media("a.png", { selected: true }), media("v.mp4", { kind: "video" })];
    });
    const { shell, inspector } = setup(s);
    select(shell, "v.mp4");
    inspector.syncTaskToMedia();
    expect(shell.settings.task).toBe("video");
    inspector.switchTask("denoise");
    expect(shell.settings.task).toBe("video");
    select(shell, "a.png");
    inspector.syncTaskToMedia();
    expect(shell.settings.task).toBe("denoise");
    expect(shell.settings.output_scale).toBe(1);
  });

  it("keeps a chosen 2× model into Video, and applies Quick again otherwise", () => {
    const custom = catalogSnapshot((x) => {
      x.settings.selected_model_id = "realesrgan_x2plus";
      x.settings.output_scale = 2;
      x.settings.quality = "";
    });
    const first = setup(custom);
    first.inspector.switchTask("video");
    expect(first.shell.settings).toMatchObject({ task: "video", selected_model_id: "realesrgan_x2plus", output_scale: 2 });

    const quick = catalogSnapshot((x) => {
      x.settings.selected_model_id = "span_photo_x4";
      x.settings.quality = "quick";
    });
    const second = setup(quick);
    second.inspector.switchTask("video");
    expect(second.shell.settings).toMatchObject({ task: "video", selected_model_id: "span_photo_x4", quality: "quick" });
  });
});

describe("fix chips", () => {
  it("keep one defect fix at a time while Faces stays", () => {
    const s = catalogSnapshot((x) => {
      x.settings.selected_model_id = "hat_s_x4";
      x.settings.fixes = ["noise", "faces"];
      x.settings.quality = "custom";
    });
    const { shell, inspector } = setup(s);
    inspector.toggleFix("jpeg");
    expect(shell.settings.fixes).toEqual(["jpeg", "faces"]);
    inspector.toggleFix("jpeg");
    expect(shell.settings.fixes).toEqual(["faces"]);
    inspector.toggleFix("faces");
    expect(shell.settings.fixes).toEqual([]);
  });

  it("ignore Faces without a face companion", () => {
    const s = catalogSnapshot((x) => (x.settings.selected_model_id = "span_photo_x4"));
    const { shell, inspector, saves } = setup(s);
    inspector.toggleFix("faces");
    expect(shell.settings.fixes).toEqual([]);
    expect(saves()).toEqual([]);
  });
});

describe("cancelling a plan download", () => {
  afterEach(() => vi.useRealTimers());

  it("retries every 100 ms until a model id is known, at most 30 times", async () => {
    vi.useFakeTimers();
    let refusals = 0;
    const s = catalogSnapshot();
    const { inspector, backend } = setup(s, {
      cancel_download: () => {
        refusals++;
        throw "no download is running";
      },
    });
    inspector.planDownloadRunning = true;
    const done = inspector.cancelPlanDownload();
    await vi.advanceTimersByTimeAsync(350);
    // Nothing was being downloaded yet, so nothing could be asked for.
    expect(backend.calls.filter((c) => c.name === "cancel_download")).toEqual([]);
    s.runtime.download_model_id = "span_photo_x4";
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(refusals).toBe(30 - 4);
    expect(inspector.planCancelRequested).toBe(true);
  });

  it("stops at the first cancel that succeeds", async () => {
    vi.useFakeTimers();
    const s = catalogSnapshot((x) => (x.runtime.download_model_id = "fbcnn_color"));
    const { inspector, backend } = setup(s, { cancel_download: () => null });
    inspector.planDownloadRunning = true;
    await inspector.cancelPlanDownload();
    expect(backend.calls.filter((c) => c.name === "cancel_download").map((c) => c.args)).toEqual([{ modelId: "fbcnn_color" }]);
  });
});

describe("the FFmpeg notice", () => {
  const video = (change: (s: AppSnapshot) => void = () => {}) =>
    catalogSnapshot((x) => {
      x.settings.task = "video";
      x.settings.selected_model_id = "span_photo_x4";
      x.media = [media("v.mp4", { kind: "video", selected: true })];
      install(x, "span_photo_x4");
      change(x);
    });

  it("opens once for the open context and collects paths; a chosen FFmpeg keeps it shut", () => {
    const { inspector } = setup(video());
    inspector.offerFfmpegForProbeFailure({ media_path: "/a.wmv", reason: "external_ffmpeg_required" });
    inspector.offerFfmpegForProbeFailure({ media_path: "/a.wmv", reason: "external_ffmpeg_required" });
    inspector.offerFfmpegForProbeFailure({ media_path: "/b.flv", error_message: "patent-licensed format" });
    expect(inspector.ffmpegNotice).toEqual({ context: "open", paths: ["/a.wmv", "/b.flv"] });
    const chosen = setup(video((x) => (x.settings.external_ffmpeg_path = "/usr/bin/ffmpeg")));
    chosen.inspector.offerFfmpegForProbeFailure({ media_path: "/a.wmv", reason: "external_ffmpeg_required" });
    expect(chosen.inspector.ffmpegNotice).toBeNull();
  });

  it("stands in for a start whose H.264 export needs FFmpeg", async () => {
    const { inspector, backend } = setup(video((x) => (x.settings.video_codec = "h264")), { start_jobs: () => null });
    await inspector.startProcessing();
    expect(inspector.ffmpegNotice).toEqual({ context: "export", paths: [] });
    expect(backend.calls.some((c) => c.name === "start_jobs")).toBe(false);
  });

  it("refuses a chosen FFmpeg while a job runs, and otherwise re-inspects failed videos", async () => {
    const locked = setup(video((x) => (x.runtime.active_job_id = "j")));
    locked.inspector.ffmpegNotice = { context: "open", paths: [] };
    await locked.inspector.useChosenFfmpeg("/usr/bin/ffmpeg");
    expect(locked.shell.modal.title).toBe("Settings are locked");
    expect(locked.saves()).toEqual([]);

    const s = video((x) => {
      x.media = [
        media("v.mp4", { kind: "video", selected: true, probe_status: "failed" }),
        media("a.png", { probe_status: "failed", path: "/named.png" }),
        media("b.png", { probe_status: "failed" }),
      ];
    });
    const open = setup(s, { probe_path: () => null });
    open.inspector.ffmpegNotice = { context: "open", paths: ["/named.png"] };
    await open.inspector.useChosenFfmpeg("/usr/bin/ffmpeg");
    expect(open.saves().map((x) => x.external_ffmpeg_path)).toEqual(["/usr/bin/ffmpeg"]);
    expect(open.backend.calls.filter((c) => c.name === "probe_path").map((c) => c.args.path)).toEqual([
      "/media/v.mp4",
      "/named.png",
    ]);
    expect(open.inspector.ffmpegNotice).toBeNull();
  });
});

describe("recipes and starting from the inspector", () => {
  it("refuses a video recipe while a photo is selected, changing nothing", () => {
    const s = catalogSnapshot((x) => (x.media = [media("a.png", { selected: true })]));
    const { shell, inspector, saves } = setup(s);
    inspector.applyRecipe({ id: "r", name: "Clips", task: "video", model_id: "span_photo_x4" });
    expect(shell.modal).toMatchObject({ title: "Recipe does not match this media", message: "Select a video before applying “Clips”." });
    expect(saves()).toEqual([]);
  });

  it("unlocks after a refused start and sends the selected item", async () => {
    const s = catalogSnapshot((x) => {
      x.settings.selected_model_id = "span_photo_x4";
      x.media = [media("a.png", { selected: true })];
      x.jobs = [job("old", { status: "completed" })];
      install(x, "span_photo_x4");
    });
    const { shell, inspector, backend } = setup(s, {
      start_jobs: () => {
        expect(shell.locked).toBe(true);
        throw "model file is missing";
      },
    });
    await inspector.startProcessing();
    expect(backend.calls.find((c) => c.name === "start_jobs")?.args.input).toMatchObject({ media_ids: ["a.png"], batch_mode: false });
    expect(shell.modal).toMatchObject({ title: "Could not start", message: "model file is missing" });
    expect(shell.locked).toBe(false);
  });
});
