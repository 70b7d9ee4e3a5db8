import { describe, expect, it } from "vitest";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot, BenchmarkResult, DeviceInfo, Json } from "../records/records";
import {
  barPercents,
  blockedReason,
  defaultBenchmarkDevice,
  deviceCards,
  deviceHistory,
  diagnosticsOutcome,
  hardwareSection,
  heroView,
  isV2,
  mainButton,
  sideView,
  studioRenders,
  type MainButtonInput,
} from "./performance";

const device = (id: string, extra: Partial<DeviceInfo> = {}): DeviceInfo => ({
  id, type: id.split(":")[0], name: id.toUpperCase(), total_memory: 0, free_memory: 0, supports_fp16: false,
  is_integrated: false, recommended_tile_sizes: [], ...extra,
});

function snapshot(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = previewSnapshot();
  s.runtime.worker = "ready";
  change(s);
  return s;
}

const spanModel = (s: AppSnapshot) => s.catalog.models.find((m) => m.model_id === "span_photo_x4")!;

const render = (device: string, scene: string) => ({
  device, scene_id: scene, input_data_url: "data:image/jpeg;base64,AA", output_data_url: "data:image/jpeg;base64,BB",
});

const deviceResult = (id: string, score: number, extra: { [key: string]: Json } = {}) => ({
  device: id, device_type: id === "cpu" ? "cpu" : "cuda", device_name: id, score, stable: true, cv_percent: 1.2,
  thermal_state: "nominal", completed_at_unix: 0, scenes: [], ...extra,
});

const v2 = (extra: BenchmarkResult = {}): BenchmarkResult => ({
  workload_version: "brivane-benchmark-v2.1", stable: true, cv_percent: 1.26, system_score: 12.346, cpu_score: null,
  reference_label: null, reference_ratio: null, device_results: [deviceResult("cuda:0", 12.346)], device_history: [],
  ...extra,
});

describe("what keeps the benchmark from running", () => {
  it.each([
    ["engine not ready", (s: AppSnapshot) => (s.runtime.worker = "starting"), "Waiting for the inference engine to become ready."],
    ["a job runs", (s: AppSnapshot) => (s.runtime.active_job_id = "job-1"), "Finish or cancel the current work before benchmarking."],
    ["a benchmark runs", (s: AppSnapshot) => (s.runtime.active_job_id = "benchmark-1"), ""],
    [
      "a model downloads",
      (s: AppSnapshot) => (s.runtime.download_model_id = "hat_s_x4"),
      "Wait for the current model download to finish before benchmarking.",
    ],
    [
      "no benchmark model in the catalog",
      (s: AppSnapshot) => (s.catalog.models = s.catalog.models.filter((m) => m.model_id !== "span_photo_x4")),
      "The benchmark model is unavailable in this catalog.",
    ],
    [
      "model missing and not downloadable",
      (s: AppSnapshot) => (spanModel(s).automated_download_allowed = false),
      "Import the SPAN Quick model before benchmarking.",
    ],
    [
      "model missing and its terms need accepting",
      (s: AppSnapshot) => (spanModel(s).terms_acceptance_required = true),
      "Import the SPAN Quick model before benchmarking.",
    ],
    [
      "installed, whatever its download rules",
      (s: AppSnapshot) => Object.assign(spanModel(s), { installed: true, automated_download_allowed: false }),
      "",
    ],
    ["missing but downloadable", () => {}, ""],
  ])("%s", (_name, change, reason) => {
    expect(blockedReason(snapshot(change))).toBe(reason);
  });

  it.each([
    [[device("cpu")], "cpu"],
    [[device("cpu"), device("cuda:1"), device("mps")], "cuda:1"],
    [[], "cpu"],
  ])("the default device of %j is %s", (devices, expected) => {
    expect(defaultBenchmarkDevice(devices)).toBe(expected);
  });
});

describe("the main button", () => {
  const base: MainButtonInput = { running: false, cancelling: false, phase: "idle", downloadProgress: 0, installed: true, blocked: false };
  it.each([
    ["installed", {}, "Run Benchmark", false],
    ["not installed", { installed: false }, "Download & run benchmark", false],
    ["blocked", { blocked: true }, "Run Benchmark", true],
    ["downloading", { phase: "downloading", downloadProgress: 42.6 }, "Downloading SPAN · 43%", true],
    ["starting", { phase: "starting" }, "Starting benchmark…", true],
    ["running", { running: true, blocked: true }, "Cancel Benchmark", false],
    ["cancelling", { running: true, cancelling: true }, "Cancelling…", true],
  ] as [string, Partial<MainButtonInput>, string, boolean][])("%s", (_name, change, label, disabled) => {
    expect(mainButton({ ...base, ...change })).toEqual({ label, disabled });
  });
});

describe("which result and history are shown", () => {
  it("takes the carried history, else this run's devices, else nothing", () => {
    const run = [deviceResult("cpu", 2)];
    const history = [deviceResult("cuda:0", 12), deviceResult("cpu", 2)];
    expect(deviceHistory(v2({ device_results: run, device_history: history })).map((d) => d.device)).toEqual(["cuda:0", "cpu"]);
    expect(deviceHistory(v2({ device_results: run, device_history: [] })).map((d) => d.device)).toEqual(["cpu"]);
    expect(deviceHistory(v2({ device_results: [], device_history: [] }))).toEqual([]);
    expect(deviceHistory(null)).toEqual([]);
  });

  it.each([
    ["brivane-benchmark-v2", true],
    ["brivane-benchmark-v2.1-preview", true],
    ["brivane-benchmark-v1", false],
    ["", false],
  ])("workload %s is the current one: %s", (version, expected) => {
    expect(isV2({ workload_version: version })).toBe(expected);
  });

  it("shows live renders, nothing while a run has none yet, else the stored previews", () => {
    const stored = v2({
      device_results: [
        deviceResult("cuda:0", 12, { scenes: [{ scene_id: "s1-classroom", preview: render("cuda:0", "s1-classroom") }, { scene_id: "s2-gallery", preview: null }] }),
        deviceResult("cpu", 2, { scenes: [{ scene_id: "s1-classroom", preview: render("cpu", "s1-classroom") }] }),
      ],
    });
    const live = [render("cuda:0", "s3-gallery-encode")];
    expect(studioRenders(live, true, stored)).toBe(live);
    expect(studioRenders([], true, stored)).toEqual([]);
    expect(studioRenders([], false, stored).map((r) => r.device)).toEqual(["cuda:0", "cpu"]);
    expect(studioRenders([], false, null)).toEqual([]);
  });

  it.each([
    [[3, 12], [25, 100]],
    [[0.2, 12], [5, 100]],
    // Scores below 1 are measured against 1, not blown up to a full bar.
    [[0.5], [50]],
    [[0], [5]],
  ])("scores %j draw bars of %j percent", (scores, bars) => {
    expect(barPercents(scores)).toEqual(bars);
  });

  it("writes a device card's scenes with the encode time or the run count", () => {
    const [card] = deviceCards([
      deviceResult("cpu", 2.345, {
        cv_percent: null,
        stable: false,
        scenes: [
          { scene_id: "s2-gallery", megapixels_per_second: 1.234, median_ms: 812.6, iterations: 7, encode_ms: null },
          { scene_id: "s3-gallery-encode", megapixels_per_second: 0.5, median_ms: 90, iterations: 3, encode_ms: 40.4 },
          { scene_id: "s9-new", megapixels_per_second: 1, median_ms: 1, iterations: 1, encode_ms: null },
        ],
      }),
    ]);
    expect(card).toMatchObject({ kind: "CPU", score: "2.35", badge: "● Unmeasured consistency", spread: "Too few repetitions" });
    expect(card.scenes).toEqual([
      { name: "Gallery · tiled", rate: "1.23 MP/s", median: "813 ms", extra: "7 runs" },
      { name: "Gallery · encode", rate: "0.50 MP/s", median: "90 ms", extra: "+40 ms encode" },
      { name: "s9-new", rate: "1.00 MP/s", median: "1 ms", extra: "1 runs" },
    ]);
  });
});

describe("the result's headline", () => {
  it.each([
    ["a stable GPU result shows the system score", v2(), "Latest GPU score", "● Stable result", "12.35"],
    [
      "a stable CPU-only result shows the CPU score",
      v2({ system_score: null, cpu_score: 3.456, device_results: [deviceResult("cpu", 3.456)] }),
      "Latest CPU score",
      "● Stable result",
      "3.46",
    ],
    ["an unmeasured result", v2({ stable: false, cv_percent: null }), "Latest GPU score", "● Consistency unmeasured", "Consistency unmeasured"],
    ["an unstable result", v2({ stable: false, cv_percent: 9.1 }), "Latest GPU score", "● Unstable result", "Run varied too much"],
  ])("%s", (_name, result, label, pill, headline) => {
    const hero = heroView(result);
    expect(hero.kindLabel).toBe(label);
    expect(hero.pill).toBe(pill);
    expect(hero.score?.value ?? hero.headline).toBe(headline);
  });

  it.each([
    ["stable with a reference", v2({ reference_label: "RTX 4060", reference_ratio: 1.5 }), { kind: "reference", ratio: "1.50", fill: 75 }],
    ["a tiny ratio is held at 4 %", v2({ reference_label: "RTX 4060", reference_ratio: 0.01 }), { kind: "reference", fill: 4 }],
    ["a huge ratio is held at 100 %", v2({ reference_label: "RTX 4060", reference_ratio: 3 }), { kind: "reference", fill: 100 }],
    [
      "unstable results are not compared",
      v2({ stable: false, cv_percent: 7.25, reference_label: "RTX 4060", reference_ratio: 1.5 }),
      { kind: "confidence", value: "7.3%" },
    ],
    ["no repetitions", v2({ stable: false, cv_percent: null }), { kind: "confidence", value: "—", caption: "more repetitions needed" }],
  ])("%s", (_name, result, expected) => {
    expect(sideView(result)).toMatchObject(expected);
  });
});

describe("the hardware rows", () => {
  const rows = (s: AppSnapshot, running = false, benchmarkDevice = "cpu") =>
    Object.fromEntries(hardwareSection(s, running, benchmarkDevice).rows.map((r) => [r.label, r.value]));

  it.each([
    ["live figures first", { device_free_memory: 2 * 1024 ** 3, device_allocated_memory: 1024 ** 3 }, 4 * 1024 ** 3, "2.0 GB free · 1.0 GB used"],
    ["then the device's own figure", {}, 4 * 1024 ** 3, "4.0 GB free"],
    ["else not reported", {}, 0, "Not reported"],
  ])("device memory: %s", (_name, runtime, free, expected) => {
    const s = snapshot((x) => {
      x.capabilities.devices = [device("cuda:0", { free_memory: free })];
      x.settings.device_id = "cuda:0";
      Object.assign(x.runtime, runtime);
    });
    expect(rows(s)["Device memory"]).toBe(expected);
  });

  it("falls back to the capabilities' memory figures and the tile setting", () => {
    const s = snapshot((x) => {
      x.capabilities.system_ram_available = 8 * 1024 ** 3;
      x.capabilities.system_memory_pressure_percent = 41.6;
      x.capabilities.system_memory_pressure_level = "normal";
    });
    expect(rows(s)).toMatchObject({
      Backend: "CPU",
      "System memory": "8.0 GB available",
      "Memory pressure": "42% · normal",
      Throughput: "Waiting for a job",
      "Elapsed / ETA": "— / —",
      Tile: "256px · halo 32px",
    });
    s.runtime.active_tile_size = 128;
    s.runtime.throughput = 3.14159;
    s.runtime.throughput_unit = "tiles/s";
    expect(rows(s)).toMatchObject({ Tile: "128px · halo 32px", Throughput: "3.14 tiles/s" });
  });

  it("reads a runtime without the live figures as zero instead of failing", () => {
    const s = snapshot((x) => {
      const runtime = x.runtime as unknown as Record<string, unknown>;
      for (const key of ["throughput", "elapsed_seconds", "active_tile_size", "device_free_memory", "live_system_ram_available"]) {
        delete runtime[key];
      }
    });
    expect(rows(s)).toMatchObject({ Throughput: "Waiting for a job", "Elapsed / ETA": "— / —", Tile: "256px · halo 32px" });
  });

  it("during a run describes the benchmark device, and says when it is not known yet", () => {
    const s = snapshot((x) => (x.capabilities.devices = [device("cpu"), device("cuda:0", { total_memory: 8 * 1024 ** 3 })]));
    const section = hardwareSection(s, true, "cuda:0");
    expect(section.heading).toBe("Benchmark hardware");
    expect(rows(s, true, "cuda:0")).toMatchObject({ Backend: "CUDA", "Device capacity": "8.0 GB" });
    expect(rows(s, true, "cpu")["Device capacity"]).toBe("Uses system RAM");
    expect(rows(s, true, "mps")).toMatchObject({ Backend: "Detecting", Device: "Detecting", "Device capacity": "Not reported" });
  });
});

describe("the diagnostics dialog after copying", () => {
  it.each([
    ["copied", "summary", null, { title: "Diagnostics copied", message: "Private file paths and media names were intentionally omitted.", text: "summary" }],
    ["obtained but not copied", "summary", "clipboard denied", { title: "Diagnostics", message: "summary", text: "summary" }],
    ["not obtained", null, "internal state lock was poisoned", { title: "Diagnostics", message: "internal state lock was poisoned", text: "" }],
  ] as [string, string | null, string | null, object][])("%s", (_name, text, failure, expected) => {
    expect(diagnosticsOutcome(text, failure)).toEqual(expected);
  });
});
