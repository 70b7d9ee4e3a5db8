import { describe, expect, it } from "vitest";
import type { AppSnapshot } from "../records/records";
import { deriveInspector, idlePage, readySummary, scopeText, workButtons, type PageState } from "./derive";
import { buildStartBatchInput, buildStartEditInput } from "./inputs";
import { catalogSnapshot, device, install, job, media } from "./test_fixture";

const page = (extra: Partial<PageState> = {}) => ({ ...idlePage, planCancelRequested: false, ...extra });
const view = (s: AppSnapshot, p: Partial<PageState> = {}) => deriveInspector(s, page(p));

function quick(change: (s: AppSnapshot) => void = () => {}) {
  return catalogSnapshot((s) => {
    s.settings.selected_model_id = "span_photo_x4";
    s.settings.quality = "quick";
    s.media = [media("a.png", { selected: true })];
    change(s);
  });
}

describe("the start input", () => {
  it("sends exactly the 31 keys, with page defaults for settings an older file lacks", () => {
    const s = quick((x) => {
      const settings = x.settings as unknown as Record<string, unknown>;
      for (const key of ["neural_engine", "video_target_resolution", "video_low_memory", "external_ffmpeg_path"]) delete settings[key];
      x.settings.video_codec = "";
      x.settings.video_hdr_mode = "";
      x.settings.preprocess_model_id = "fbcnn_color";
      x.settings.enable_face_model = true;
      x.engine!.features = [];
    });
    const input = buildStartBatchInput(s, s.settings, ["a.png"], false);
    expect(Object.keys(input).sort()).toEqual(
      [
        "media_ids", "batch_mode", "task", "model_id", "video_model_id", "preprocess_model_id", "custom_model_path",
        "output_directory", "output_format", "output_scale", "preserve_metadata", "jpeg_quality", "device", "tile_size",
        "halo", "precision", "safe_memory", "neural_engine", "deflicker", "deflicker_window", "video_container",
        "video_codec", "external_ffmpeg_path", "video_hdr_mode", "video_target_resolution", "video_low_memory",
        "video_crf", "enable_face_model", "face_fidelity", "enable_live_preview", "allow_unsafe_pickle_model",
      ].sort(),
    );
    expect(input).toMatchObject({
      neural_engine: true, video_target_resolution: 0, video_low_memory: true, external_ffmpeg_path: "",
      video_codec: "auto", video_hdr_mode: "tone_map", preprocess_model_id: "fbcnn_color", enable_face_model: false,
      model_id: "span_photo_x4", device: "cpu",
    });
  });

  it("sends no preprocess model outside Upscale and takes batch mode from given ids", () => {
    const s = quick((x) => {
      x.settings.task = "denoise";
      x.settings.preprocess_model_id = "fbcnn_color";
      x.settings.batch_mode = false;
    });
    expect(buildStartBatchInput(s, s.settings, ["a", "b"], true)).toMatchObject({ preprocess_model_id: "", batch_mode: true });
    expect(buildStartBatchInput(s, s.settings, ["a"], true).batch_mode).toBe(false);
  });

  it("sends the 10 keys of an edit with the steps and size the device allows", () => {
    const s = quick((x) => {
      x.settings.task = "edit";
      x.capabilities.devices = [device("cuda", 8)];
      x.settings.device_id = "cpu";
      x.settings.edit_model_id = "qwen_edit_2511_q2_k";
      x.settings.edit_steps = 0;
      x.settings.edit_max_dimension = 1024;
      x.edit.runtime_path = "/opt/sd-cli";
    });
    const input = buildStartEditInput(s, s.settings, { prompt: "  make it dusk ", runtimePath: "", termsAccepted: true });
    expect(input).toEqual({
      media_id: "a.png", model_id: "qwen_edit_2511_q2_k", prompt: "make it dusk", runtime_path: "/opt/sd-cli",
      device: "cuda", max_dimension: 512, steps: s.edit.models[0].default_steps, seed: s.settings.edit_seed,
      accepted_terms: true, output_directory: s.settings.output_directory,
    });
    expect(buildStartEditInput(s, s.settings, { prompt: "x", runtimePath: "/mine", termsAccepted: false })?.runtime_path).toBe("/mine");
    s.capabilities.devices = [];
    expect(buildStartEditInput(s, s.settings, { prompt: "x", runtimePath: "", termsAccepted: false })).toBeNull();
  });
});

describe("the work buttons and the scope line", () => {
  it("offers to download then upscale a missing Quick model, and to start once installed", () => {
    const s = quick();
    expect(workButtons(s, view(s), page())).toEqual({ kind: "download-then-start", label: "Download 4 MB, then upscale" });
    install(s, "span_photo_x4");
    expect(workButtons(s, view(s), page())).toEqual({ kind: "start", label: "Upscale selected", enabled: true });
  });

  it("leaves terms-gated and user-file stages out of download then start", () => {
    const gated = quick((x) => (x.catalog.models.find((m) => m.model_id === "span_photo_x4")!.terms_acceptance_required = true));
    expect(workButtons(gated, view(gated), page()).kind).toBe("start");
    const faces = quick((x) => {
      x.settings.selected_model_id = "hat_s_x4";
      x.settings.enable_face_model = true;
    });
    expect(view(faces).plan.map((p) => p.kind)).toEqual(["upscale", "face_restore"]);
    expect(workButtons(faces, view(faces), page())).toEqual({ kind: "start", label: "Upscale selected", enabled: false });
  });

  it.each<[string, (s: AppSnapshot) => void, Partial<PageState> & { planCancelRequested?: boolean }, object]>([
    ["a running queue in batch mode", (s) => {
      install(s, "span_photo_x4");
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png"), media("c.png")];
      s.jobs = [job("a.png", { status: "running" })];
      s.runtime.active_job_id = "a.png";
    }, {}, { kind: "queue", showAdd: true, addLabel: "Add 2 to queue", canAdd: true, cancelLabel: "Cancel queue" }],
    // Nothing left to add: no "Add 0 to queue" that could never add anything.
    ["a running batch with every item in the queue", (s) => {
      install(s, "span_photo_x4");
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png"), media("c.png")];
      s.jobs = [job("a.png", { status: "running" }), job("b.png"), job("c.png")];
      s.runtime.active_job_id = "a.png";
    }, {}, { kind: "queue", showAdd: false, cancelLabel: "Cancel queue" }],
    ["a running queue whose item is selected", (s) => {
      install(s, "span_photo_x4");
      s.jobs = [job("a.png", { status: "running" })];
      s.runtime.active_job_id = "a.png";
    }, {}, { kind: "queue", showAdd: false }],
    ["a running queue with another item selected", (s) => {
      install(s, "span_photo_x4");
      s.media = [media("a.png"), media("b.png", { selected: true })];
      s.jobs = [job("a.png", { status: "running" })];
      s.runtime.active_job_id = "a.png";
    }, {}, { kind: "queue", showAdd: true, addLabel: "Add selected to queue", canAdd: true }],
    ["a running queue with a probing item selected", (s) => {
      install(s, "span_photo_x4");
      s.media = [media("a.png"), media("b.png", { selected: true, probe_status: "pending" })];
      s.jobs = [job("a.png", { status: "running" })];
      s.runtime.active_job_id = "a.png";
    }, {}, { kind: "queue", showAdd: true, canAdd: false }],
    // Between two jobs of a batch the runtime names no job while the next one waits: still one queue.
    ["a batch between two of its jobs", (s) => {
      install(s, "span_photo_x4");
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png"), media("c.png")];
      s.jobs = [job("a.png", { status: "completed", output_path: "/out/a.png" }), job("b.png"), job("c.png")];
    }, {}, { kind: "queue", showAdd: true, addLabel: "Add 1 to queue", canAdd: true, cancelLabel: "Cancel queue" }],
    ["a batch whose ended job the copy still shows running", (s) => {
      install(s, "span_photo_x4");
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png"), media("c.png")];
      s.jobs = [job("a.png", { status: "running" }), job("b.png"), job("c.png")];
    }, {}, { kind: "queue", showAdd: false, cancelLabel: "Cancel queue" }],
    ["the last job of a batch ended", (s) => {
      install(s, "span_photo_x4");
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png")];
      s.jobs = [job("a.png", { status: "running" }), job("b.png", { status: "completed" })];
    }, {}, { kind: "start", label: "Start 1 item", enabled: true }],
    ["a cancel in flight", (s) => (s.runtime.active_job_id = "x"), { cancelInFlight: true }, { cancelLabel: "Cancelling…", cancelling: true }],
    ["a plan download", () => {}, { planDownloadRunning: true }, { kind: "plan-download", label: "Cancel download" }],
    ["a plan download being cancelled", () => {}, { planDownloadRunning: true, planCancelRequested: true }, { label: "Cancelling…" }],
    ["a video task", (s) => {
      s.settings.task = "video";
      s.media = [media("v.mp4", { kind: "video", selected: true })];
      install(s, "span_photo_x4");
    }, {}, { kind: "start", label: "Start selected video", enabled: true }],
    ["an engine not ready", (s) => {
      install(s, "span_photo_x4");
      s.runtime.worker = "starting";
    }, {}, { kind: "start", enabled: false }],
  ])("with %s", (_name, change, p, expected) => {
    const s = quick(change);
    expect(workButtons(s, view(s, p), page(p))).toMatchObject(expected);
  });

  it.each<[string, (s: AppSnapshot) => void, string]>([
    ["three images and a video in batch", (s) => {
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true }), media("b.png"), media("c.png"), media("v.mp4", { kind: "video" })];
    }, "3 image items can be queued with this setup; select the other media type to configure it separately."],
    ["only images in batch", (s) => {
      s.settings.batch_mode = true;
      s.media = [media("a.png", { selected: true })];
    }, "1 compatible item can be added to the queue."],
    ["all queued", (s) => {
      s.settings.batch_mode = true;
      s.jobs = [job("a.png")];
    }, "All 1 compatible item is already running or queued."],
    ["an item probing", (s) => (s.media[0].probe_status = "pending"), "Preparing preview… Wait for “a.png” before starting."],
    ["a failed probe", (s) => {
      s.media[0].probe_status = "failed";
      s.media[0].error = "unsupported codec";
    }, "“a.png” cannot be processed: unsupported codec"],
    ["edit in batch", (s) => {
      s.settings.batch_mode = true;
      s.settings.task = "edit";
    }, "Edit processes only “a.png”; batches are not supported yet."],
    ["a single match", () => {}, "Single processes only “a.png”."],
    // The selected item in the queue already: the text says so, not only what Single does.
    ["the selected item running", (s) => (s.jobs = [job("a.png", { status: "running" })]), "“a.png” is already running."],
    ["the selected item starting", (s) => (s.jobs = [job("a.png", { status: "starting" })]), "“a.png” is already running."],
    ["the selected item queued", (s) => (s.jobs = [job("a.png")]), "“a.png” is already queued."],
    ["the selected item being cancelled", (s) => (s.jobs = [job("a.png", { status: "cancelling" })]), "“a.png” is being cancelled."],
    ["the selected item done before", (s) => (s.jobs = [job("a.png", { status: "completed" })]), "Single processes only “a.png”."],
    ["a video under an image task", (s) => (s.media[0].kind = "video"), "“a.png” does not match upscale; select a compatible item."],
    ["a video and no task", (s) => {
      s.settings.task = "";
      s.media[0].kind = "video";
    }, "“a.png” does not match the chosen task; select a compatible item."],
    ["nothing selected", (s) => (s.media = []), "Single processes only the selected item."],
  ])("reads for %s", (_name, change, expected) => {
    const s = quick(change);
    expect(scopeText(s, view(s))).toBe(expected);
  });

  it("keeps the settings locked between two jobs of a batch", () => {
    const between = quick((x) => (x.jobs = [job("a.png", { status: "completed" }), job("b.png")]));
    expect(view(between)).toMatchObject({ locked: true, canStartNow: false });
    const done = quick((x) => (x.jobs = [job("a.png", { status: "completed" }), job("b.png", { status: "cancelled" })]));
    expect(view(done).locked).toBe(false);
  });

  it("starts 3 items in batch and names the count on the button", () => {
    const s = quick((x) => {
      install(x, "span_photo_x4");
      x.settings.batch_mode = true;
      x.media = [media("a.png", { selected: true }), media("b.png"), media("c.png"), media("v.mp4", { kind: "video" })];
    });
    expect(workButtons(s, view(s), page())).toEqual({ kind: "start", label: "Start 3 items", enabled: true });
  });
});

describe("the ready summary", () => {
  it.each<[string, (s: AppSnapshot) => void, Partial<PageState>, string]>([
    ["a ready upscale", (s) => install(s, "span_photo_x4"), {}, "1920 × 1080 → 7680 × 4320 · 4× · CPU device"],
    ["a plan to download", () => {}, {}, "1920 × 1080 → 7680 × 4320 · 4× · CPU device"],
    ["a Restore task", (s) => {
      install(s, "denoise_realplksr_1x");
      s.settings.task = "denoise";
      s.settings.selected_model_id = "denoise_realplksr_1x";
    }, {}, "1920 × 1080 → 1920 × 1080 · original size · CPU device"],
    ["the Neural Engine with RealPLKSR", (s) => {
      install(s, "realplksr_nomoswebphoto_x4");
      s.capabilities.devices = [device("mps", 16, { neural_engine: true })];
      s.settings.device_id = "mps";
      s.settings.selected_model_id = "realplksr_nomoswebphoto_x4";
      s.settings.output_scale = 2;
    }, {}, "1920 × 1080 → 3840 × 2160 · 2× · Apple GPU (Core ML)"],
    ["an unknown device", (s) => {
      install(s, "span_photo_x4");
      s.settings.device_id = "gone";
    }, {}, "1920 × 1080 → 7680 × 4320 · 4× · detecting hardware"],
    ["booting", (s) => install(s, "span_photo_x4"), { booting: true }, ""],
    ["a busy title", (s) => {
      install(s, "span_photo_x4");
      s.runtime.status_title = "Processing";
    }, {}, ""],
    ["a model download", (s) => (s.runtime.download_model_id = "span_photo_x4"), {}, ""],
    ["nothing to start", (s) => (s.runtime.worker = "failed"), {}, ""],
  ])("for %s", (_name, change, p, expected) => {
    const s = quick((x) => {
      x.capabilities.devices = [device("cpu", 0)];
      x.settings.output_scale = 4;
      change(x);
    });
    expect(readySummary(s, view(s, p), page(p), "")).toBe(expected);
  });
});

describe("the output size text", () => {
  it.each<[string, (s: AppSnapshot) => void, string]>([
    ["scale 2", (s) => (s.settings.output_scale = 2), "3840 × 2160 · 2×"],
    ["temporal video at 720", (s) => {
      s.settings.task = "video";
      s.settings.selected_video_model_id = "seedvr2_3b";
      s.settings.video_target_resolution = 720;
    }, "1280 × 720 · SDR"],
    ["Restore", (s) => (s.settings.task = "denoise"), "1920 × 1080 · original size"],
    ["Edit of a large image", (s) => {
      s.settings.task = "edit";
      s.media[0].width = 4000;
      s.media[0].height = 3000;
      s.capabilities.devices = [device("cuda", 24)];
      s.settings.edit_max_dimension = 1024;
    }, "1024 × 768 · edited"],
    ["no media", (s) => (s.media = []), "—"],
  ])("for %s", (_name, change, expected) => {
    expect(view(quick(change)).outputSizeText).toBe(expected);
  });
});
