import { describe, expect, it } from "vitest";
import { statusSnapshot, type AppSnapshot, type UiSettings } from "../records/records";
import {
  catalogModel,
  contentFit,
  deviceFit,
  effectiveQuality,
  fixModel,
  modelCandidates,
  modelDisplayName,
  planDownload,
  planStages,
  presetChange,
  presetDownloadText,
  presetModel,
  queueEstimate,
  queueEstimateTexts,
  rankModels,
} from "./planning";
import { catalogSnapshot, device, install, job } from "./test_fixture";

const ids = (models: { model_id: string }[]) => models.map((m) => m.model_id);
const noOptions = { faceModel: null, faceEnabled: false, usingTemporalVideo: false, selectedVideoModel: null, editModel: null };

/** Applies a preset change the way the shell lays it over the settings. */
function apply(s: AppSnapshot, changes: Partial<UiSettings>, keep = false): UiSettings {
  return { ...s.settings, ...changes, ...presetChange(s, s.settings, changes, keep) };
}

describe("presets over the built-in catalog", () => {
  const s = catalogSnapshot();
  it.each([
    ["upscale", "photo", "quick", "span_photo_x4"],
    ["upscale", "photo", "best", "realplksr_nomoswebphoto_x4"],
    ["upscale", "illustration", "quick", "realesrgan_x4plus_anime_6b"],
    ["upscale", "illustration", "best", "realplksr_hfa2k_anime_x4"],
    ["video", "photo", "quick", "span_photo_x4"],
    ["video", "illustration", "best", "realplksr_hfa2k_anime_x4"],
    ["denoise", "photo", "quick", "denoise_realplksr_1x"],
    ["denoise", "photo", "best", "nafnet_sidd_width64"],
    ["edit", "photo", "quick", null],
    ["", "photo", "best", null],
  ])("%s %s %s resolves to %s", (task, content, quality, expected) => {
    expect(presetModel(s, task, quality, content)?.model_id ?? null).toBe(expected);
  });

  it("ranks the fastest anime model last for photos by its lower content fit", () => {
    const candidates = modelCandidates(s, "upscale").filter((m) => contentFit(m, "photo") > 0);
    const anime = catalogModel(s, "realplksr_hfa2k_anime_x4")!;
    expect(Math.max(...candidates.map((m) => m.speed_tier ?? 0))).toBe(anime.speed_tier);
    const ordered = rankModels(candidates, "quick").sort((a, b) => contentFit(b, "photo") - contentFit(a, "photo"));
    expect(ids(ordered).slice(-1)[0]).toBe("realplksr_hfa2k_anime_x4");
  });

  it.each([
    ["jpeg", "quick", "fbcnn_color"],
    ["jpeg", "best", "fbcnn_color"],
    ["blur", "quick", "nafnet_gopro_deblur"],
    ["blur", "best", "nafnet_gopro_deblur"],
    ["noise", "quick", "denoise_realplksr_1x"],
    ["noise", "best", "nafnet_sidd_width64"],
  ])("the %s fix at %s is %s, also as the Restore preset", (fix, quality, expected) => {
    expect(fixModel(s, fix, quality)?.model_id).toBe(expected);
    const r = catalogSnapshot((x) => (x.settings.task = "denoise"));
    expect(apply(r, { quality, fixes: [fix] }).selected_model_id).toBe(expected);
  });

  it("never chooses a face companion, and ignores a pin naming one", () => {
    const pins = { "upscale/photo/best": "hat_s_x4_face" };
    for (const task of ["upscale", "video", "denoise"]) {
      for (const quality of ["quick", "best"]) {
        for (const content of ["photo", "illustration"]) {
          expect(presetModel(s, task, quality, content, pins)?.purposes).not.toContain("face");
        }
      }
    }
  });

  it("follows a pin over eligibility and speed: HAT-L for Quick", () => {
    const pinned = catalogSnapshot((x) => (x.settings.preset_pins = { "upscale/photo/quick": "hat_l_x4_imagenet" }));
    expect(apply(pinned, { quality: "quick" }).selected_model_id).toBe("hat_l_x4_imagenet");
    expect(apply(pinned, { quality: "quick", content: "illustration" }).selected_model_id).toBe("realesrgan_x4plus_anime_6b");
  });

  it("compares ids by code units, not by locale", () => {
    const a = { ...catalogModel(s, "span_photo_x4")!, model_id: "b" };
    const b = { ...a, model_id: "B" };
    const c = { ...a, model_id: "a" };
    expect(ids(rankModels([a, b, c], "quick"))).toEqual(["B", "a", "b"]);
    expect(ids(rankModels([a, b, c], "best"))).toEqual(["B", "a", "b"]);
  });
});

describe("applying a preset", () => {
  it("turns safe memory off for Quick and keeps it for Best", () => {
    const s = catalogSnapshot((x) => (x.settings.safe_memory = true));
    expect(apply(s, { quality: "quick" }).safe_memory).toBe(false);
    expect(apply(s, { quality: "best" }).safe_memory).toBe(true);
  });

  it("returns video to frame by frame unless the engine is kept", () => {
    const s = catalogSnapshot((x) => {
      x.settings.task = "video";
      x.settings.selected_video_model_id = "seedvr2_3b";
    });
    expect(apply(s, { quality: "quick" }).selected_video_model_id).toBe("frame_by_frame");
    expect(apply(s, { quality: "quick" }, true).selected_video_model_id).toBe("seedvr2_3b");
  });

  it.each([
    ["jpeg", "fbcnn_color"],
    ["noise", "denoise_realplksr_1x"],
    ["faces", ""],
  ])("upscale Quick with fix %s preprocesses with %s", (fix, pre) => {
    const s = catalogSnapshot();
    expect(apply(s, { quality: "quick", fixes: [fix] }).preprocess_model_id).toBe(pre);
  });

  it("turns faces on only for a model with a companion and a face-aware engine", () => {
    const s = catalogSnapshot((x) => (x.settings.preset_pins = { "upscale/photo/best": "hat_s_x4" }));
    expect(apply(s, { quality: "best", fixes: ["faces"] }).enable_face_model).toBe(true);
    expect(apply(s, { quality: "quick", fixes: ["faces"] }).enable_face_model).toBe(false);
    s.engine!.features = [];
    expect(apply(s, { quality: "best", fixes: ["faces"] }).enable_face_model).toBe(false);
  });

  it("keeps the model under Custom and does nothing for Edit or no task", () => {
    const s = catalogSnapshot((x) => (x.settings.selected_model_id = "realesrgan_x2plus"));
    expect(apply(s, { quality: "custom" }).selected_model_id).toBe("realesrgan_x2plus");
    expect(presetChange(s, { ...s.settings, task: "edit" }, { quality: "best" })).toBeNull();
    expect(presetChange(s, { ...s.settings, task: "" }, { quality: "best" })).toBeNull();
  });
});

describe("effective quality", () => {
  it.each<[string, Partial<UiSettings>, string]>([
    ["a recorded quality", { quality: "best", selected_model_id: "span_photo_x4" }, "best"],
    ["the Best model", { quality: "", selected_model_id: "realplksr_nomoswebphoto_x4" }, "best"],
    ["the Quick model", { quality: "", selected_model_id: "span_photo_x4" }, "quick"],
    ["another model", { quality: "", selected_model_id: "realesrgan_x2plus" }, "custom"],
    ["a custom checkpoint", { quality: "", selected_model_id: "__custom__" }, "custom"],
    ["a fix first", { quality: "", selected_model_id: "span_photo_x4", preprocess_model_id: "fbcnn_color" }, "custom"],
  ])("%s gives %s", (_name, change, expected) => {
    const s = catalogSnapshot((x) => Object.assign(x.settings, change));
    expect(effectiveQuality(s, s.settings)).toBe(expected);
  });
});

describe("device fit", () => {
  const s = catalogSnapshot();
  const hatL = catalogModel(s, "hat_l_x4_imagenet")!;
  const span = catalogModel(s, "span_photo_x4")!;
  it.each([
    [hatL, 8, "heavy"],
    [hatL, 6, "heavy"],
    [hatL, 4, "too_heavy"],
    [span, 8, "runs"],
    [span, 0, "unknown"],
  ])("%s on %s GiB is %s", (model, gib, expected) => {
    expect(deviceFit(model, device("cuda", gib))).toBe(expected);
  });
  it("is unknown without a device or an estimate", () => {
    expect(deviceFit(span, null)).toBe("unknown");
    expect(deviceFit({ ...span, vram_estimate_mb: 0 }, device("cuda", 8))).toBe("unknown");
  });
});

describe("the plan", () => {
  it("puts the JPEG fix before the upscale for Quick with fix jpeg, and counts downloads", () => {
    const s = catalogSnapshot();
    const settings = apply(s, { quality: "quick", fixes: ["jpeg"] });
    const plan = planStages(s, settings, noOptions);
    expect(plan.map((p) => [p.kind, p.label, p.model?.model_id])).toEqual([
      ["deblock", "Fix JPEG", "fbcnn_color"],
      ["upscale", "Upscale ×4", "span_photo_x4"],
    ]);
    expect(planDownload(plan).bytes).toBe(287755111 + 4546346);
    install(s, "span_photo_x4");
    expect(planDownload(planStages(s, settings, noOptions)).stages.map((p) => p.kind)).toEqual(["deblock"]);
  });

  it("labels a noise fix first as a restore", () => {
    const s = catalogSnapshot();
    const plan = planStages(s, apply(s, { quality: "quick", fixes: ["noise"] }), noOptions);
    expect(plan[0]).toMatchObject({ kind: "restore", label: "Fix first" });
  });

  it("adds a face stage that needs the user's file", () => {
    const s = catalogSnapshot((x) => (x.settings.selected_model_id = "hat_s_x4"));
    const plan = planStages(s, s.settings, { ...noOptions, faceEnabled: true, faceModel: catalogModel(s, "hat_s_x4_face") });
    expect(plan.map((p) => p.kind)).toEqual(["upscale", "face_restore"]);
    expect(plan[1]).toMatchObject({ needsFile: true, canDownload: false, label: "Faces" });
  });

  it("never downloads a custom stage and needs a file while its path is empty", () => {
    const s = catalogSnapshot((x) => {
      x.settings.selected_model_id = "__custom__";
      x.settings.custom_model_path = "";
    });
    const plan = planStages(s, s.settings, noOptions);
    expect(plan).toEqual([
      { kind: "upscale", label: "Upscale ×4", custom: "", installed: false, canDownload: false, needsFile: true, sizeBytes: 0 },
    ]);
    expect(planDownload(plan)).toEqual({ stages: [], bytes: 0 });
  });

  it("shows a temporal video model as the one main stage", () => {
    const s = catalogSnapshot((x) => (x.settings.task = "video"));
    const seed = s.catalog.video_models[0];
    const plan = planStages(s, s.settings, { ...noOptions, usingTemporalVideo: true, selectedVideoModel: seed });
    expect(plan.map((p) => [p.kind, p.videoModel?.model_id])).toEqual([["video", seed.model_id]]);
  });
});

describe("preset texts", () => {
  it("counts what is not installed, and nothing once it is", () => {
    const s = catalogSnapshot();
    expect(presetDownloadText("quick", s, s.settings)).toBe("4 MB download");
    install(s, "span_photo_x4");
    expect(presetDownloadText("quick", s, s.settings)).toBe("");
    expect(presetDownloadText("quick", s, { ...s.settings, task: "edit" })).toBe("");
  });

  it.each([
    ["HAT-S ×4", { display_name: "HAT-S ×4", name: "x" }],
    ["Model ×4 Pro", { display_name: "", name: "Model 4x Pro — from somewhere" }],
  ])("shows %s", (expected, fields) => {
    const s = catalogSnapshot();
    expect(modelDisplayName({ ...catalogModel(s, "hat_s_x4")!, ...fields })).toBe(expected);
  });
});

describe("queue estimate", () => {
  function running(change: (s: AppSnapshot) => void = () => {}) {
    return catalogSnapshot((s) => {
      s.runtime.active_job_id = "active";
      s.runtime.status_title = "Processing";
      s.jobs = [
        job("next", { work_key: "k", work_units: 5 }),
        job("active", { status: "running", work_key: "k", work_units: 10 }),
        job("newer", { status: "completed", work_key: "k", work_units: 2, elapsed_seconds: 6 }),
        job("older", { status: "completed", work_key: "k", work_units: 2, elapsed_seconds: 100 }),
      ];
      change(s);
    });
  }

  it("takes the newest completed rate of a key", () => {
    const estimate = queueEstimate(running())!;
    expect(estimate).toMatchObject({ currentSeconds: 30, zuduName: "next", zuduSeconds: 15, queueSeconds: 45, itemCount: 2 });
  });

  it("lets the active job's progress replace a measured rate", () => {
    const estimate = queueEstimate(
      running((s) => {
        s.runtime.progress = 25;
        s.runtime.estimated_remaining_seconds = 30;
      }),
    )!;
    expect(estimate.currentSeconds).toBe(30);
    expect(estimate.zuduSeconds).toBe(20); // 4 s per unit
  });

  it("counts an unmeasured queued job and says so once", () => {
    const estimate = queueEstimate(running((s) => s.jobs.unshift(job("other", { work_key: "never", work_units: 3 }))))!;
    expect(estimate.queueSeconds).toBeNull();
    expect(estimate.unknownItems).toBe(1);
    expect(queueEstimateTexts(estimate)).toEqual(["Current item: ≈ 30s · Whole queue: measuring 1 item…", "Zudu: next · ≈ 15s"]);
  });

  it("says what is measuring when nothing was measured", () => {
    const estimate = queueEstimate(running((s) => (s.jobs = s.jobs.slice(0, 2))))!;
    expect(queueEstimateTexts(estimate)).toEqual([
      "Current item: measuring… · Whole queue: measuring 2 items…",
      "Zudu: next · time not yet measured",
    ]);
  });

  // Between two jobs the runtime names none and reads "Complete"; the status bar shows the moment
  // the queue picks the oldest waiting job, so its estimate and title do not blink.
  describe("between two jobs of a batch", () => {
    const jobs = () => [
      job("last", { work_key: "k", work_units: 4 }),
      job("next", { work_key: "k", work_units: 5 }),
      job("done", { status: "completed", work_key: "k", work_units: 2, elapsed_seconds: 6 }),
    ];
    const between = (change: (s: AppSnapshot) => void = () => {}) =>
      catalogSnapshot((s) => {
        s.runtime = { ...s.runtime, worker: "ready", active_job_id: "", status_title: "Complete", progress: 100 };
        s.jobs = jobs();
        change(s);
      });
    const picked = catalogSnapshot((s) => {
      s.runtime = { ...s.runtime, worker: "ready", active_job_id: "next", status_title: "Queued", progress: 0 };
      s.jobs = jobs();
      s.jobs[1].status = "starting";
    });

    it("shows the next job picked, with its estimate", () => {
      const shown = statusSnapshot(between());
      expect(shown.runtime).toMatchObject({ active_job_id: "next", status_title: "Queued", progress: 0 });
      expect(shown.jobs.map((j) => j.status)).toEqual(["queued", "starting", "completed"]);
      expect(queueEstimateTexts(queueEstimate(shown)!)).toEqual(queueEstimateTexts(queueEstimate(picked)!));
    });

    it.each<[string, (s: AppSnapshot) => void]>([
      ["a job named", (s) => (s.runtime.active_job_id = "next")],
      ["no job waiting", (s) => s.jobs.forEach((j) => (j.status = "completed"))],
      ["the engine gone", (s) => (s.runtime.worker = "failed")],
      ["the last job failed", (s) => (s.runtime.status_title = "Could not finish")],
    ])("shows the runtime as it is with %s", (_name, change) => {
      const s = between(change);
      expect(statusSnapshot(s)).toBe(s);
    });
  });

  it.each<[string, (s: AppSnapshot) => void]>([
    ["a cancelling active job", (s) => (s.jobs[1].status = "cancelling")],
    ["the Cancelling title", (s) => (s.runtime.status_title = "Cancelling")],
    ["no queued job", (s) => (s.jobs[0].status = "completed")],
    ["no active job", (s) => (s.runtime.active_job_id = "")],
  ])("shows nothing with %s", (_name, change) => {
    expect(queueEstimate(running(change))).toBeNull();
  });
});
