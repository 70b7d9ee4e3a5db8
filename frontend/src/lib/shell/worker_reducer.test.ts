import { describe, expect, it } from "vitest";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot, Json, MediaItem } from "../records/records";
import { applyWorkerMessage } from "./worker_reducer";

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

function item(path: string, extra: Partial<MediaItem> = {}): MediaItem {
  return {
    id: path, path, name: path, kind: "image", width: 0, height: 0, frame_count: 0, fps: 0, duration_seconds: 0,
    preview_data_url: "data:image/jpeg;base64,OLD", probe_status: "pending", hdr_format: "", audio_warning: "",
    error: "", selected: false, ...extra,
  };
}

function fixture(runtime: Partial<AppSnapshot["runtime"]> = {}, extra: Partial<AppSnapshot> = {}): AppSnapshot {
  const base = previewSnapshot();
  return deepFreeze({
    ...base,
    media: [item("/a.png", { probe_stage: "decoding", probe_started_at: 5 }), item("/b.mov", { kind: "video" })],
    runtime: { ...base.runtime, active_job_id: "job-1", estimated_remaining_seconds: 0, ...runtime },
    ...extra,
  });
}

const fold = (type: string, data: Record<string, Json>, snapshot = fixture()) =>
  applyWorkerMessage(snapshot, { type, data });

describe("applyWorkerMessage runtime rows", () => {
  it.each<[string, string, Record<string, Json>, Partial<AppSnapshot["runtime"]>, Partial<AppSnapshot["runtime"]>?]>([
    ["worker_ready", "worker_ready", {}, { worker: "negotiating", status_title: "Checking engine", status_detail: "Negotiating a compatible inference protocol." }],
    ["job_started", "job_started", { job_id: "job-2" }, { active_job_id: "job-2", status_title: "Processing", status_detail: "Preparing the selected model.", progress: 0, throughput_unit: "tiles/s", result_preview_data_url: "", video_memory: undefined }, { video_memory: { x: 1 }, progress: 50, result_preview_data_url: "data:x" }],
    ["stage_started known", "stage_started", { stage_kind: "face_restore", stage_index: 1, stage_count: 3, model_id: "gfpgan" }, { status_title: "Restoring faces · stage 2/3", status_detail: "Preparing gfpgan." }],
    ["stage_started defaults", "stage_started", { stage_kind: "denoise", stage_index: 0 }, { status_title: "Processing · stage 1/1", status_detail: "Preparing model." }],
    ["stage_completed", "stage_completed", { stage_kind: "face_restore" }, { status_detail: "face restore stage complete." }],
    ["progress in steps", "progress", { percentage: 7.5, unit: "steps", completed_tiles: 3, total_tiles: 40, elapsed_seconds: 0 }, { progress: 7.5, status_title: "Editing", status_detail: "3 of 40 steps", throughput: 0, throughput_unit: "steps/s" }],
    ["progress with an estimate", "progress", { unit: "steps", completed_tiles: 3, total_tiles: 40, estimated_remaining_seconds: 125, elapsed_seconds: 6, system_ram_available: 9, system_memory_pressure_percent: 12 }, { status_detail: "3 of 40 steps · ETA 2:05", throughput: 0.5, live_system_ram_available: 9, live_memory_pressure_percent: 12 }],
    ["progress with a detail", "progress", { completed_tiles: 1, total_tiles: 4, detail: "Tiling" }, { status_title: "Enhancing", status_detail: "Tiling", throughput_unit: "tiles/s" }],
    ["video_tile_progress empty", "video_tile_progress", { frame_index: 0, total_frames: 0, completed_tiles: 0, total_tiles: 0 }, { progress: 0, status_title: "Enhancing video", status_detail: "Frame 1 of ? · Tile 0 / ? · ETA: measuring first tile…", throughput_unit: "frames/s" }],
    ["video_tile_progress midway", "video_tile_progress", { frame_index: 1, total_frames: 4, completed_tiles: 2, total_tiles: 4 }, { progress: 37.5, status_detail: "Frame 2 of 4 · Tile 2 / 4 · Finishing frame" }],
    ["video_stage_progress saving", "video_stage_progress", { job_id: "job-1", stage: "saving", completed: 3, total: 9 }, { status_title: "Saving video", status_detail: "Finalizing video timing and audio…" }],
    ["video_stage_progress counts", "video_stage_progress", { job_id: "job-1", stage: "enhancing", completed: 2, total: 5, frame_index: 9, total_frames: 100, frames_processed: 25, estimated_remaining_seconds: 90 }, { status_title: "Enhancing clip", progress: 25, status_detail: "2 / 5 · From frame 10 of 100 · ETA ≈ 1:30" }],
    ["video_stage_progress unknown stage", "video_stage_progress", { job_id: "job-1", stage: "dreaming" }, { status_title: "Processing video", status_detail: "ETA: measuring first clip…" }],
    ["video_stage_progress other job", "video_stage_progress", { job_id: "job-9", stage: "saving" }, { status_title: "Interface preview" }],
    ["engine_status other job", "engine_status", { job_id: "job-9", message: "x" }, { status_detail: "Run scripts/run to start the desktop shell with the local engine." }],
    ["engine_status active", "engine_status", { job_id: "job-1", message: "Warming" }, { status_detail: "Warming" }],
    ["video_memory other job", "video_memory", { job_id: "job-9", gpu_sample_available: true, device_free_memory: 5 }, { video_memory: undefined, device_free_memory: 0 }],
    ["video_memory active", "video_memory", { job_id: "job-1", gpu_sample_available: true, device_free_memory: 5, device_allocated_memory: 6, system_ram_available: 7 }, { video_memory: { job_id: "job-1", gpu_sample_available: true, device_free_memory: 5, device_allocated_memory: 6, system_ram_available: 7 }, device_free_memory: 5, device_allocated_memory: 6, live_system_ram_available: 7 }],
    ["video_frame_started", "video_frame_started", { frame_index: 4, total_frames: 0 }, { status_title: "Enhancing video", status_detail: "Frame 5 of ? · ETA: measuring first tile…" }],
    ["video_frame_completed", "video_frame_completed", { frames_processed: 5, total_frames: 20, elapsed_seconds: 10, estimated_remaining_seconds: 30, jpeg_base64: "AAA" }, { progress: 25, status_detail: "Frame 5 of 20 · ETA 30s", throughput: 0.5, throughput_unit: "frames/s", result_preview_data_url: "data:image/jpeg;base64,AAA" }],
    ["live_preview_frame video", "live_preview_frame", { job_id: "job-1", preview_kind: "video", jpeg_base64: "BBB" }, { result_preview_data_url: "data:image/jpeg;base64,BBB" }],
    ["live_preview_frame other job", "live_preview_frame", { job_id: "job-2", preview_kind: "video", jpeg_base64: "BBB" }, { result_preview_data_url: "" }],
    ["benchmark_started v2", "benchmark_started", { job_id: "benchmark-1", workload_version: "brivane-benchmark-v2.1", measured_frame_count: 6 }, { active_job_id: "benchmark-1", status_title: "Benchmark running", status_detail: "Multi-device benchmark · 6 phases · warming up each device", progress: 0 }],
    ["benchmark_started v1", "benchmark_started", { job_id: "benchmark-1", warmup_count: 1, measured_frame_count: 8 }, { status_detail: "Warming up 1 iteration · then measuring 8 frames" }],
    ["benchmark_progress staged", "benchmark_progress", { percentage: 40, stage: "gpu:scene 2", completed_frames: 2, total_frames: 5 }, { progress: 40, status_detail: "Phase gpu · scene 2 · 2 of 5" }],
    ["benchmark_progress plain", "benchmark_progress", { completed_frames: 2, total_frames: 5 }, { status_detail: "Measured 2 of 5 frames" }],
    ["benchmark_stage_progress", "benchmark_stage_progress", { stage: "cpu:warm", completed_units: 2, total_units: 3 }, { status_detail: "cpu · warm · iteration 2 of 3" }],
    ["benchmark_stage_started", "benchmark_stage_started", { stage: "cpu:warm", completed_units: 2 }, { status_detail: "cpu · warm · started" }],
    ["benchmark_completed old without score", "benchmark_completed", { result: { workload_version: "brivane-benchmark-v1" } }, { active_job_id: "", progress: 100, status_title: "Benchmark complete", status_detail: "Score — · local result saved" }],
    ["benchmark_completed old with score", "benchmark_completed", { result: { score: 3.14159 } }, { status_detail: "Score 3.14 · local result saved" }],
    ["benchmark_cancelled", "benchmark_cancelled", {}, { active_job_id: "", progress: 0, status_title: "Benchmark cancelled", status_detail: "No partial benchmark result was stored." }],
    ["benchmark_failed", "benchmark_failed", {}, { status_title: "Benchmark failed", status_detail: "The benchmark could not finish." }],
    ["job_completed", "job_completed", { output_path: "/out.png", inference_seconds: 12, elapsed_seconds: 15 }, { active_job_id: "", progress: 100, status_title: "Complete", status_detail: "The output was written successfully.", last_output_path: "/out.png", elapsed_seconds: 15, estimated_remaining_seconds: 0, result_preview_data_url: "" }],
    ["video_job_completed", "video_job_completed", { inference_seconds: 20, elapsed_seconds: 15 }, { last_output_path: "", elapsed_seconds: 20 }],
    ["job_cancelled", "job_cancelled", {}, { active_job_id: "", status_title: "Cancelled", status_detail: "Temporary output was cleaned up." }],
    ["job_failed", "job_failed", {}, { active_job_id: "", status_title: "Could not finish", status_detail: "Unknown worker error." }],
    ["warning", "warning", {}, { status_title: "Warning", status_detail: "The engine reported a warning." }],
    ["protocol_error", "protocol_error", { message: "v9" }, { worker: "failed", status_title: "Engine incompatible", status_detail: "v9" }],
    ["download-started", "download-started", { model_id: "m" }, { download_model_id: "m", download_progress: 0 }],
    ["download-progress", "download-progress", { model_id: "m", progress: 33 }, { download_model_id: "m", download_progress: 33 }],
    ["download-failed", "download-failed", {}, { download_model_id: "" }, { download_model_id: "m" }],
    ["unlisted type", "stage_progress", { percentage: 99 }, { progress: 0 }],
  ])("%s", (_name, type, data, expected, start = {}) => {
    const before = fixture(start);
    const after = fold(type, data, before);
    expect(after).not.toBe(before);
    for (const [key, value] of Object.entries(expected)) {
      expect(after.runtime[key as keyof AppSnapshot["runtime"]], key).toEqual(value);
    }
  });

  it("returns the very input for a tile_update", () => {
    const before = fixture();
    expect(applyWorkerMessage(before, { type: "tile_update", data: { job_id: "job-1" } })).toBe(before);
  });

  it("shares every branch it does not change, so previews are never copied", () => {
    const before = fixture();
    const progress = fold("progress", { percentage: 1 }, before);
    expect(progress.media).toBe(before.media);
    expect(progress.catalog).toBe(before.catalog);
    const info = fold("media_info", { media_path: "/b.mov", width: 2 }, before);
    expect(info.media[0]).toBe(before.media[0]);
    expect(info.media[1]).not.toBe(before.media[1]);
    expect(info.catalog).toBe(before.catalog);
    expect(info.edit).toBe(before.edit);
  });

  it("reads a value that is not a number as not-a-number", () => {
    expect(fold("progress", { percentage: "half" }).runtime.progress).toBeNaN();
  });
});

describe("applyWorkerMessage media rows", () => {
  it.each<[string, string, Record<string, Json>, Partial<MediaItem> | null]>([
    ["media_info with PQ", "media_info", { media_path: "/a.png", width: 4000, height: 3000, hdr_format: "PQ", jpeg_base64: "Q" }, { width: 4000, height: 3000, hdr_format: "PQ", preview_data_url: "data:image/jpeg;base64,Q", probe_status: "ready", probe_stage: undefined, probe_started_at: undefined, error: "" }],
    ["media_info with HDR10", "media_info", { media_path: "/a.png", hdr_format: "HDR10", audio_warning: 3 }, { hdr_format: "", audio_warning: "", preview_data_url: "" }],
    ["media_probe_failed default", "media_probe_failed", { media_path: "/a.png" }, { probe_status: "failed", error: "The media could not be opened.", probe_stage: undefined }],
    ["media_probe_progress keeps the start", "media_probe_progress", { media_path: "/a.png" }, { probe_stage: "opening", probe_started_at: 5, probe_status: "pending" }],
    ["an unknown path", "media_info", { media_path: "/zzz.png", width: 9 }, null],
  ])("%s", (_name, type, data, expected) => {
    const before = fixture();
    const after = fold(type, data, before);
    if (expected === null) {
      expect(after.media).toEqual(before.media);
      return;
    }
    for (const [key, value] of Object.entries(expected)) expect(after.media[0][key as keyof MediaItem], key).toEqual(value);
    expect(after.media[1]).toBe(before.media[1]);
  });

  it("stamps the first probe progress with the page clock", () => {
    const now = Date.now();
    const after = fold("media_probe_progress", { media_path: "/b.mov", stage: "decoding" });
    expect(after.media[1].probe_stage).toBe("decoding");
    expect(after.media[1].probe_started_at).toBeGreaterThanOrEqual(now);
  });
});

describe("applyWorkerMessage engine and benchmark records", () => {
  it("takes engine_info and capabilities_info whole", () => {
    const engine = { protocol_version: 1, minimum_protocol_version: 1, engine_id: "e", engine_version: "1", features: [], model_formats: [], video_engines: [] };
    const after = fold("engine_info", engine);
    expect(after.engine).toEqual(engine);
    expect(after.runtime.worker).toBe("ready");
    expect(fold("capabilities_info", { devices: [] }).capabilities).toEqual({ devices: [] });
  });

  const v2 = "brivane-benchmark-v2";
  it.each<[string, BenchmarkLike | null, BenchmarkLike, string[], string]>([
    [
      "keeps older devices first, new ones last",
      { workload_version: v2, device_history: [{ device: "cpu" }, { device: "cuda:0" }], device_results: [] },
      { workload_version: v2, device_results: [{ device: "cuda:0" }, { device: "cuda:1" }], cv_percent: 1.25, stable: true, system_score: 4.567 },
      ["cpu", "cuda:0", "cuda:1"],
      "GPU score 4.57 output MP/s · stable (1.3% spread)",
    ],
    [
      "falls back to the earlier results",
      { workload_version: v2, device_history: [], device_results: [{ device: "cpu" }] },
      { workload_version: v2, device_results: [{ device: "mps" }], cv_percent: 2, stable: true, cpu_score: 1 },
      ["cpu", "mps"],
      "CPU score 1.00 output MP/s · stable (2.0% spread)",
    ],
    [
      "forgets another workload",
      { workload_version: "brivane-benchmark-v1", device_results: [{ device: "cpu" }] },
      { workload_version: v2, device_results: [{ device: "mps" }], cv_percent: 12.34, stable: false },
      ["mps"],
      "Unstable run (12.3% spread) — close background apps and retry",
    ],
    [
      "without a spread",
      null,
      { workload_version: v2, device_results: [] },
      [],
      "Measurements saved. Too few repetitions to assess consistency on this device.",
    ],
  ])("multi-device result %s", (_name, old, fresh, devices, detail) => {
    const before = fixture({}, { latest_benchmark: old as AppSnapshot["latest_benchmark"] });
    const after = fold("benchmark_completed", { result: fresh as Record<string, Json> }, before);
    const history = (after.latest_benchmark?.device_history as { device: string }[]).map((entry) => entry.device);
    expect(history).toEqual(devices);
    expect(after.runtime.status_detail).toBe(detail);
    expect(after.runtime.throughput_unit).toBe("output MP/s");
  });
});

type BenchmarkLike = Record<string, Json>;
