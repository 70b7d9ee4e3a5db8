import { describe, expect, it } from "vitest";
import type { AppSnapshot, DeviceInfo } from "../records/records";
import {
  defaultEditModel,
  editBlockedText,
  editFit,
  editModelReplacement,
  editOutputSize,
  editQualityLabel,
  largestEditSize,
  parseSeed,
  parseSteps,
} from "./editing";
import { GIB, catalogSnapshot, device } from "./test_fixture";

function on(devices: DeviceInfo[], ram = 32, change: (s: AppSnapshot) => void = () => {}) {
  return catalogSnapshot((s) => {
    s.capabilities.devices = [device("cpu", 0), ...devices];
    s.capabilities.system_ram_total = ram * GIB;
    s.settings.task = "edit";
    s.settings.device_id = devices[0]?.id ?? "cpu";
    change(s);
  });
}

describe("editing models on this computer", () => {
  it.each<[string, DeviceInfo[], number, string, number, string[]]>([
    ["CUDA 12 GiB", [device("cuda", 12)], 32, "qwen_edit_2511_q3_k_s", 768, ["qwen_edit_2511_q2_k", "qwen_edit_2511_q3_k_s", "flux2_klein_4b_q4_0", "flux2_klein_4b_q8_0"]],
    ["CUDA 8 GiB", [device("cuda:0", 8)], 32, "qwen_edit_2511_q2_k", 512, ["qwen_edit_2511_q2_k", "flux2_klein_4b_q4_0", "flux2_klein_4b_q8_0"]],
    ["mps 16 GiB", [device("mps", 0)], 16, "flux2_klein_4b_q4_0", 512, ["flux2_klein_4b_q4_0", "flux2_klein_4b_q8_0"]],
    ["mps 64 GiB", [device("mps", 0)], 64, "qwen_edit_2511_q6_k", 1024, ["qwen_edit_2511_q2_k", "qwen_edit_2511_q3_k_s", "qwen_edit_2511_q4_k_m", "qwen_edit_2511_q5_k_m", "qwen_edit_2511_q6_k", "qwen_edit_2511_q8_0", "flux2_klein_4b_q4_0", "flux2_klein_4b_q8_0"]],
    ["no device", [], 64, "flux2_klein_4b_q4_0", 512, []],
  ])("%s: default %s, largest size %s", (_name, devices, ram, expected, largest, fitting) => {
    const s = on(devices, ram);
    const d = devices[0] ?? null;
    expect(defaultEditModel(s.edit.models, s.capabilities, d)?.model_id).toBe(expected);
    expect(largestEditSize(s.capabilities, d)).toBe(largest);
    expect(s.edit.models.filter((m) => editFit(m, s.capabilities, d) === "runs").map((m) => m.model_id)).toEqual(fitting);
  });

  it("gives every model an unknown fit without a device", () => {
    const s = on([]);
    expect(new Set(s.edit.models.map((m) => editFit(m, s.capabilities, null)))).toEqual(new Set(["unknown"]));
  });

  it.each<[number, number, number, [number, number]]>([
    [4000, 3000, 1024, [1024, 768]],
    [1000, 700, 1024, [992, 672]],
    [3000, 4000, 768, [576, 768]],
    [20, 10, 512, [32, 32]],
  ])("an image of %s × %s at %s is edited at %s", (w, h, size, expected) => {
    expect(editOutputSize(w, h, size)).toEqual(expected);
  });

  it.each([
    ["Q8_0", "Full detail"],
    ["q6_K", "High detail"],
    ["Q4_K_M", "Balanced"],
    ["Q2_K", "Compact"],
    ["F16", "F16"],
    ["Q0", "Q0"],
  ])("names quantization %s %s", (quantization, label) => {
    const s = on([]);
    expect(editQualityLabel({ ...s.edit.models[0], quantization })).toBe(label);
  });

  it.each([
    ["0", 40],
    ["", 40],
    ["abc", 40],
    ["75", 60],
    ["12.6", 13],
    ["-3", 1],
  ])("Steps %j stores %s", (typed, stored) => {
    expect(parseSteps(typed)).toBe(stored);
  });

  it.each([
    ["-5", 0],
    ["", 0],
    ["41.4", 41],
    ["9999999999", 2147483647],
  ])("Seed %j stores %s", (typed, stored) => {
    expect(parseSeed(typed)).toBe(stored);
  });
});

describe("why editing cannot start", () => {
  const ready = (s: AppSnapshot) => {
    s.edit.runtime_path = "/opt/sd-cli";
    s.settings.edit_model_id = "qwen_edit_2511_q3_k_s";
  };
  it.each<[string, DeviceInfo[], (s: AppSnapshot) => void, string, string]>([
    ["no device", [], ready, "", "Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected."],
    ["an engine without editing", [device("cuda", 12)], (s) => { ready(s); s.engine!.features = []; }, "", "This engine cannot edit yet. Update Brivane."],
    ["no runtime", [device("cuda", 12)], (s) => { ready(s); s.edit.runtime_path = ""; }, "", "The editing runtime is missing from this build."],
    ["no model but a chosen runtime", [device("cuda", 12)], (s) => { ready(s); s.edit.runtime_path = ""; s.settings.edit_model_id = ""; }, "/home/me/sd-cli", "Choose an editing model."],
    ["a model too heavy", [device("cuda", 12)], (s) => { ready(s); s.settings.edit_model_id = "qwen_edit_2511_q4_k_m"; }, "",
      "Qwen Image Edit 2511 Q4_K_M needs a GPU with 16 GB and CUDA device has 12 GB. Pick a smaller model under Change…."],
    ["a model that fits", [device("cuda", 12)], ready, "", ""],
  ])("%s", (_name, devices, change, runtime, expected) => {
    const s = on(devices, 32, change);
    expect(editBlockedText(s, s.settings, runtime)).toBe(expected.replace("Qwen Image Edit 2511 Q4_K_M", s.edit.models[2].name));
  });

  it("keeps a fitting model and replaces a heavy one with the default", () => {
    const s = on([device("cuda", 12)], 32, (x) => (x.settings.edit_model_id = "flux2_klein_4b_q8_0"));
    expect(editModelReplacement(s, s.settings)).toBeNull();
    s.settings.edit_model_id = "qwen_edit_2511_q4_k_m";
    expect(editModelReplacement(s, s.settings)?.model_id).toBe("qwen_edit_2511_q3_k_s");
    s.settings.edit_model_id = "";
    expect(editModelReplacement(s, s.settings)?.model_id).toBe("qwen_edit_2511_q3_k_s");
  });

  it("keeps the current model when nothing fits", () => {
    const s = on([device("cuda", 2)], 32, (x) => (x.settings.edit_model_id = "qwen_edit_2511_q8_0"));
    expect(editModelReplacement(s, s.settings)).toBeNull();
  });
});
