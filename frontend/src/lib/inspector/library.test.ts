import { describe, expect, it } from "vitest";
import { contextChip, groupCount, imageGroupModels, memoryWhileRunning, rightsText, type LibraryContext } from "./library";
import { catalogModel } from "./planning";
import { catalogSnapshot, install } from "./test_fixture";

const ids = (models: { model_id: string }[]) => models.map((m) => m.model_id);
const job: LibraryContext = { task: "upscale", content: "photo", quality: "quick", slot: "primary" };

describe("the model library's groups", () => {
  const s = catalogSnapshot();
  it("lists the job's candidates by fit, quality and speed, without face or illustration-only models", () => {
    expect(ids(imageGroupModels(s, "job", job))).toEqual([
      "realplksr_nomoswebphoto_x4", "swinir_m_real_x4_gan", "hat_l_x4_imagenet", "hat_s_x4", "realesrgan_x2plus",
      "realesrgan_x4plus", "span_photo_x4", "realplksr_hfa2k_anime_x4",
    ]);
    expect(contextChip(job)).toBe("Choosing for Upscale · Quick · Photo");
    expect(imageGroupModels(s, "job", { ...job, slot: "browse" })).toEqual([]);
  });

  it("lists photo upscalers by quality tier only, catalog order within a tier", () => {
    expect(ids(imageGroupModels(s, "photos", job))).toEqual([
      "realplksr_nomoswebphoto_x4", "hat_l_x4_imagenet", "swinir_m_real_x4_gan", "hat_s_x4", "realplksr_hfa2k_anime_x4",
      "realesrgan_x2plus", "realesrgan_x4plus", "span_photo_x4",
    ]);
  });

  it("counts installed models with their size", () => {
    const installed = catalogSnapshot();
    expect(groupCount(installed, "installed", job)).toBe("0");
    install(installed, "span_photo_x4");
    expect(groupCount(installed, "installed", job)).toBe("1 · 4 MB");
  });

  it.each([
    [{ vram_estimate_mb: 6000 }, "about 6 GB"],
    [{ vram_estimate_mb: 1200 }, "about 1.2 GB"],
    [{ vram_estimate_mb: 500 }, "about 500 MB"],
    [{ vram_estimate_mb: 0 }, "Not estimated"],
  ])("shows memory %j as %s", (fields, text) => {
    expect(memoryWhileRunning({ ...catalogModel(s, "span_photo_x4")!, ...fields })).toBe(text);
  });

  it.each([
    [{ rights_status: "non_commercial" }, "Non-commercial"],
    [{ rights_status: "", commercial_use_allowed: null }, "Rights unresolved · your file"],
    [{ rights_status: "attribution", license_name: "CC BY 4.0" }, "CC BY 4.0 · attribution"],
    [{ rights_status: "verified", license_name: "MIT" }, "MIT"],
  ])("shows rights %j as %s", (fields, text) => {
    expect(rightsText({ ...catalogModel(s, "span_photo_x4")!, ...fields })).toBe(text);
  });
});
