import { describe, expect, it } from "vitest";
import type { AppSnapshot, Recipe, UiSettings } from "../records/records";
import { recipeFromSettings, recipeMatchesSettings, recipeSettings, recipeSubtitle } from "./recipes";
import { isFaceModel, planStages } from "./planning";
import { catalogSnapshot } from "./test_fixture";

function upscale(change: (s: AppSnapshot) => void = () => {}) {
  return catalogSnapshot((s) => {
    s.settings.selected_model_id = "hat_s_x4";
    s.settings.quality = "quick";
    s.settings.output_scale = 4;
    change(s);
  });
}

describe("a saved recipe", () => {
  it("stores deblock, upscale and face stages in order, the fidelity as a fraction", () => {
    const s = upscale((x) => {
      x.settings.preprocess_model_id = "fbcnn_color";
      x.settings.fixes = ["jpeg", "faces"];
      x.settings.enable_face_model = true;
      x.settings.face_fidelity = 70;
    });
    const recipe = recipeFromSettings(s, s.settings, "id-1", "  Faces  ");
    expect(recipe.name).toBe("Faces");
    expect(recipe.stages).toEqual([
      { kind: "deblock", model_id: "fbcnn_color" },
      { kind: "upscale", model_id: "hat_s_x4" },
      { kind: "face_restore", model_id: "hat_s_x4_face", fidelity: 0.7 },
    ]);
    expect(recipe).toMatchObject({ quality: "quick", fixes: ["jpeg", "faces"], enable_face_model: true });
  });

  it("has every field, with fidelity only on the face stage", () => {
    const s = upscale((x) => {
      x.settings.task = "denoise";
      x.settings.selected_model_id = "nafnet_sidd_width64";
      x.settings.enable_face_model = true;
    });
    const recipe = recipeFromSettings(s, s.settings, "id", "");
    expect(Object.keys(recipe).sort()).toEqual(
      [
        "id", "name", "task", "model_id", "output_scale", "tile_size", "halo", "precision", "safe_memory",
        "video_model_id", "custom_model_path", "output_format", "preserve_metadata", "jpeg_quality", "deflicker",
        "deflicker_window", "video_container", "video_codec", "video_hdr_mode", "video_target_resolution",
        "video_low_memory", "video_crf", "enable_face_model", "face_fidelity", "quality", "content", "fixes", "stages",
      ].sort(),
    );
    expect(recipe.stages).toEqual([{ kind: "restore", model_id: "nafnet_sidd_width64" }]);
  });

  it("is named My Recipe 5 after four, and keeps only a safetensors checkpoint path", () => {
    const s = upscale((x) => {
      x.recipes = [1, 2, 3, 4].map((n) => ({ id: `${n}`, name: `r${n}`, task: "upscale" }));
      x.settings.selected_model_id = "__custom__";
      x.settings.custom_model_path = "/m/model.PTH";
    });
    expect(recipeFromSettings(s, s.settings, "id", " ")).toMatchObject({ name: "My Recipe 5", custom_model_path: "" });
    s.settings.custom_model_path = "/m/model.SafeTensors";
    expect(recipeFromSettings(s, s.settings, "id", "x").custom_model_path).toBe("/m/model.SafeTensors");
  });

  it("stores the temporal video model as the video stage", () => {
    const s = upscale((x) => {
      x.settings.task = "video";
      x.settings.selected_video_model_id = "seedvr2_3b";
    });
    expect(recipeFromSettings(s, s.settings, "id", "v").stages).toEqual([{ kind: "video", model_id: "seedvr2_3b" }]);
  });
});

describe("matching and applying a recipe", () => {
  const models = catalogSnapshot().catalog.models;
  const base: Recipe = {
    id: "r", name: "Half", task: "upscale", model_id: "hat_s_x4", output_scale: 2, tile_size: 256, halo: 32,
    precision: "fp32", safe_memory: false, quality: "custom", stages: [{ kind: "upscale", model_id: "hat_s_x4" }],
  };

  it("matches a 4× model saved at 2× and sets 2× when applied", () => {
    const s = upscale();
    const applied: UiSettings = { ...s.settings, ...recipeSettings(base, s.settings, models) };
    expect(applied.output_scale).toBe(2);
    expect(recipeMatchesSettings(base, applied, models)).toBe(true);
  });

  it.each<[string, Partial<UiSettings>]>([
    ["another model", { selected_model_id: "hat_l_x4_imagenet" }],
    ["another scale", { output_scale: 4 }],
    ["another tile", { tile_size: 512 }],
    ["a fix first", { preprocess_model_id: "fbcnn_color" }],
    ["faces on", { enable_face_model: true }],
    ["another quality", { quality: "best" }],
    ["another task", { task: "denoise" }],
  ])("does not match with %s", (_name, change) => {
    const s = upscale();
    const applied = { ...s.settings, ...recipeSettings(base, s.settings, models), ...change };
    expect(recipeMatchesSettings(base, applied, models)).toBe(false);
  });

  // As the snapshot sends a recipe stored without output settings: empty text and nulls.
  const bare: Recipe = {
    ...base, video_model_id: "", custom_model_path: "", output_format: "", preserve_metadata: null, jpeg_quality: null,
    deflicker: null, deflicker_window: null, video_container: "", video_codec: "", video_crf: null, content: "",
  };

  it.each<[string, Partial<UiSettings>, Partial<UiSettings>]>([
    [
      "the current values",
      { output_format: "webp", preserve_metadata: false, jpeg_quality: 80, video_container: "mkv", video_codec: "hevc", video_crf: 22, deflicker: true, deflicker_window: 5, content: "art" },
      { output_format: "webp", preserve_metadata: false, jpeg_quality: 80, video_container: "mkv", video_codec: "hevc", video_crf: 22, deflicker: true, deflicker_window: 5, content: "art" },
    ],
    ["auto when the codec is empty on both sides", { video_codec: "" }, { video_codec: "auto" }],
  ])("stored without output settings keeps %s", (_name, current, expected) => {
    const s = upscale((x) => Object.assign(x.settings, current));
    expect(recipeSettings(bare, s.settings, models)).toMatchObject(expected);
  });

  it("without a quality matches only custom or empty, and applies custom", () => {
    const recipe = { ...base, quality: "" };
    const s = upscale();
    const applied = { ...s.settings, ...recipeSettings(recipe, s.settings, models) };
    expect(applied.quality).toBe("custom");
    expect(recipeMatchesSettings(recipe, { ...applied, quality: "" }, models)).toBe(true);
    expect(recipeMatchesSettings(recipe, { ...applied, quality: "quick" }, models)).toBe(false);
  });

  it("compares a video recipe's engine, frame by frame when empty", () => {
    const recipe = { ...base, task: "video", video_model_id: "" };
    const s = upscale((x) => (x.settings.task = "video"));
    const applied = { ...s.settings, ...recipeSettings(recipe, s.settings, models) };
    expect(applied.selected_video_model_id).toBe("frame_by_frame");
    expect(recipeMatchesSettings(recipe, applied, models)).toBe(true);
    expect(recipeMatchesSettings(recipe, { ...applied, selected_video_model_id: "seedvr2_3b" }, models)).toBe(false);
  });

  it("applies stages: the fix first, faces with their fidelity, current values for what it lacks", () => {
    const recipe: Recipe = {
      ...base,
      stages: [
        { kind: "deblock", model_id: "fbcnn_color" },
        { kind: "upscale", model_id: "hat_s_x4" },
        { kind: "face_restore", model_id: "hat_s_x4_face", fidelity: 0.35 },
      ],
    };
    const s = upscale((x) => {
      x.settings.jpeg_quality = 91;
      x.settings.external_ffmpeg_path = "/usr/bin/ffmpeg";
      x.settings.allow_unsafe_pickle_model = true;
    });
    expect(recipeSettings(recipe, s.settings, models)).toMatchObject({
      preprocess_model_id: "fbcnn_color", enable_face_model: true, face_fidelity: 35, jpeg_quality: 91,
      external_ffmpeg_path: "/usr/bin/ffmpeg", allow_unsafe_pickle_model: false, video_hdr_mode: "tone_map",
      video_low_memory: true, video_target_resolution: 0, fixes: [], custom_model_path: "",
    });
    expect(recipeSettings({ ...recipe, task: "denoise" }, s.settings, models)).toMatchObject({ preprocess_model_id: "", output_scale: 1 });
  });

  it("round-trips a saved recipe into matching settings", () => {
    const s = upscale((x) => {
      x.settings.preprocess_model_id = "fbcnn_color";
      x.settings.enable_face_model = true;
    });
    const recipe = recipeFromSettings(s, s.settings, "id", "x");
    const applied = { ...s.settings, quality: "best", ...recipeSettings(recipe, s.settings, models) };
    expect(recipeMatchesSettings(recipe, applied, models)).toBe(true);
    expect(recipeSubtitle(recipe)).toBe("upscale · 4× · FP32");
  });
});

describe("the fix-first stage of a plan and of a recipe", () => {
  it("is a deblock for the same built-in models", () => {
    const s = upscale();
    const fixers = s.catalog.models.filter((m) => m.native_scale === 1 && !isFaceModel(m));
    expect(fixers.length).toBeGreaterThan(3);
    for (const fixer of fixers) {
      const settings = { ...s.settings, preprocess_model_id: fixer.model_id };
      const plan = planStages(s, settings, { faceModel: null, faceEnabled: false, usingTemporalVideo: false, selectedVideoModel: null, editModel: null });
      const recipe = recipeFromSettings(s, settings, "id", "x");
      expect([fixer.model_id, (recipe.stages as { kind: string }[])[0].kind]).toEqual([fixer.model_id, plan[0].kind]);
    }
  });
});
