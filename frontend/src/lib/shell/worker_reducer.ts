// Folds one engine or download message into the snapshot copy. Pure: the input is never
// changed. Only the path a message changes is copied (the top level, the runtime block, one
// media item), so a message never copies every preview image the snapshot holds.
import { formatDuration } from "../format/format";
import type { AppSnapshot, BenchmarkResult, Json, MediaItem, RuntimeStatus, WorkerEnvelope } from "../records/records";

type Data = WorkerEnvelope["data"];

const STAGE_NAMES: Record<string, string> = {
  deblock: "Removing JPEG artifacts",
  restore: "Restoring",
  upscale: "Upscaling",
  face_restore: "Restoring faces",
  edit: "Preparing edit",
};

const VIDEO_STAGE_NAMES: Record<string, string> = {
  verifying_model: "Checking model files",
  external_decode: "Converting the source with your FFmpeg",
  external_encode: "Encoding with your FFmpeg",
  loading_model: "Loading video model",
  reading_frames: "Reading video frames",
  preparing_clip: "Preparing clip",
  encoding: "Encoding clip",
  enhancing: "Enhancing clip",
  decoding: "Decoding enhanced clip",
  finishing: "Finishing clip",
  saving: "Saving video",
};

const JPEG_PREFIX = "data:image/jpeg;base64,";

// A missing number counts as 0; a value that is not a number gives NaN.
function num(data: Data, key: string): number {
  const value = data[key];
  if (value === undefined || value === null) return 0;
  return typeof value === "number" ? value : NaN;
}

function text(data: Data, key: string, fallback = ""): string {
  const value = data[key];
  if (value === undefined || value === null) return fallback;
  return typeof value === "string" ? value : String(value);
}

function isActive(data: Data, runtime: RuntimeStatus): boolean {
  return text(data, "job_id") === runtime.active_job_id;
}

function etaOr(runtime: RuntimeStatus, otherwise: string): string {
  return runtime.estimated_remaining_seconds > 0
    ? `ETA ≈ ${formatDuration(runtime.estimated_remaining_seconds)}`
    : otherwise;
}

function withStageColon(stage: string): string {
  return stage.replace(":", " · ");
}

function updateMedia(next: AppSnapshot, path: string, change: (item: MediaItem) => void) {
  const index = next.media.findIndex((candidate) => candidate.path === path);
  if (index < 0) return;
  const item = { ...next.media[index] };
  change(item);
  next.media = next.media.slice();
  next.media[index] = item;
}

function isObject(value: Json | undefined): value is { [key: string]: Json } {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function foldMultiDeviceBenchmark(next: AppSnapshot, fresh: BenchmarkResult, old: BenchmarkResult | null) {
  const runtime = next.runtime;
  const workload = fresh.workload_version;
  const sameWorkload = old !== null && old.workload_version === workload;
  let earlier: Json[] = [];
  if (sameWorkload && Array.isArray(old.device_history) && old.device_history.length > 0) {
    earlier = old.device_history;
  } else if (sameWorkload && Array.isArray(old.device_results)) {
    earlier = old.device_results;
  }
  const results = Array.isArray(fresh.device_results) ? fresh.device_results : [];
  const deviceOf = (entry: Json) => (isObject(entry) ? entry.device : undefined);
  const newDevices = new Set(results.map(deviceOf));
  fresh.device_history = [...earlier.filter((entry) => !newDevices.has(deviceOf(entry))), ...results];

  const cv = fresh.cv_percent;
  const systemScore = fresh.system_score;
  if (cv === undefined || cv === null) {
    runtime.status_detail = "Measurements saved. Too few repetitions to assess consistency on this device.";
  } else if (fresh.stable === true) {
    const [label, score] =
      typeof systemScore === "number" ? ["GPU score", systemScore] : ["CPU score", Number(fresh.cpu_score ?? 0)];
    runtime.status_detail = `${label} ${score.toFixed(2)} output MP/s · stable (${Number(cv).toFixed(1)}% spread)`;
  } else {
    runtime.status_detail = `Unstable run (${Number(cv).toFixed(1)}% spread) — close background apps and retry`;
  }
  const elapsed = fresh.result_elapsed_seconds ?? fresh.total_elapsed_seconds;
  runtime.elapsed_seconds = typeof elapsed === "number" ? elapsed : 0;
  const throughput = systemScore ?? fresh.cpu_score;
  runtime.throughput = typeof throughput === "number" ? throughput : 0;
  runtime.throughput_unit = "output MP/s";
  if (fresh.thermal_state !== undefined && fresh.thermal_state !== null) {
    runtime.thermal_status = String(fresh.thermal_state);
  }
}

export function applyWorkerMessage(snapshot: AppSnapshot, envelope: WorkerEnvelope): AppSnapshot {
  const { type } = envelope;
  if (type === "tile_update") return snapshot;
  const data: Data = isObject(envelope.data) ? envelope.data : {};
  const next: AppSnapshot = { ...snapshot, runtime: { ...snapshot.runtime } };
  const runtime = next.runtime;

  switch (type) {
    case "worker_ready":
      runtime.worker = "negotiating";
      runtime.status_title = "Checking engine";
      runtime.status_detail = "Negotiating a compatible inference protocol.";
      break;
    case "engine_info":
      next.engine = structuredClone(data) as unknown as AppSnapshot["engine"];
      runtime.worker = "ready";
      break;
    case "capabilities_info":
      next.capabilities = structuredClone(data) as unknown as AppSnapshot["capabilities"];
      break;
    case "media_info":
      updateMedia(next, text(data, "media_path"), (item) => {
        item.width = num(data, "width");
        item.height = num(data, "height");
        item.frame_count = num(data, "frame_count");
        item.fps = num(data, "fps");
        item.duration_seconds = num(data, "duration_seconds");
        const hdr = data.hdr_format;
        item.hdr_format = hdr === "HLG" || hdr === "PQ" ? hdr : "";
        item.audio_warning = typeof data.audio_warning === "string" ? data.audio_warning : "";
        const jpeg = text(data, "jpeg_base64");
        item.preview_data_url = jpeg ? JPEG_PREFIX + jpeg : "";
        item.probe_status = "ready";
        delete item.probe_stage;
        delete item.probe_started_at;
        item.error = "";
      });
      break;
    case "media_probe_progress":
      updateMedia(next, text(data, "media_path"), (item) => {
        if (item.probe_started_at === undefined) item.probe_started_at = Date.now();
        item.probe_stage = text(data, "stage", "opening");
        item.probe_status = "pending";
        item.error = "";
      });
      break;
    case "media_probe_failed":
      updateMedia(next, text(data, "media_path"), (item) => {
        item.probe_status = "failed";
        delete item.probe_stage;
        delete item.probe_started_at;
        item.error = text(data, "error_message", "The media could not be opened.");
      });
      break;
    case "job_started":
      runtime.active_job_id = text(data, "job_id");
      delete runtime.video_memory;
      runtime.status_title = "Processing";
      runtime.status_detail = "Preparing the selected model.";
      runtime.progress = 0;
      runtime.elapsed_seconds = 0;
      runtime.estimated_remaining_seconds = 0;
      runtime.throughput = 0;
      runtime.active_tile_size = 0;
      runtime.throughput_unit = "tiles/s";
      runtime.result_preview_data_url = "";
      break;
    case "stage_started": {
      const kind = text(data, "stage_kind");
      const count = data.stage_count === undefined || data.stage_count === null ? 1 : num(data, "stage_count");
      runtime.status_title = `${STAGE_NAMES[kind] ?? "Processing"} · stage ${num(data, "stage_index") + 1}/${count}`;
      runtime.status_detail = `Preparing ${text(data, "model_id", "model")}.`;
      break;
    }
    case "stage_completed":
      runtime.status_detail = `${text(data, "stage_kind", "Processing").replace("_", " ")} stage complete.`;
      break;
    case "progress": {
      const steps = data.unit === "steps";
      const completed = num(data, "completed_tiles");
      const elapsed = num(data, "elapsed_seconds");
      const remaining = num(data, "estimated_remaining_seconds");
      runtime.progress = num(data, "percentage");
      runtime.status_title = steps ? "Editing" : "Enhancing";
      const detail = text(data, "detail");
      runtime.status_detail =
        detail ||
        `${completed} of ${num(data, "total_tiles")}${steps ? " steps" : " tiles"}` +
          (remaining > 0 ? ` · ETA ${formatDuration(remaining)}` : "");
      runtime.elapsed_seconds = elapsed;
      runtime.estimated_remaining_seconds = remaining;
      runtime.active_tile_size = num(data, "active_tile_size");
      runtime.throughput = elapsed > 0 ? completed / elapsed : 0;
      runtime.throughput_unit = steps ? "steps/s" : "tiles/s";
      runtime.device_free_memory = num(data, "device_free_memory");
      runtime.device_allocated_memory = num(data, "device_allocated_memory");
      runtime.live_system_ram_available = num(data, "system_ram_available");
      runtime.live_memory_pressure_percent = num(data, "system_memory_pressure_percent");
      break;
    }
    case "video_tile_progress": {
      const f = num(data, "frame_index");
      const t = num(data, "total_tiles");
      const c = num(data, "completed_tiles");
      const n = num(data, "total_frames");
      const remaining = num(data, "estimated_remaining_seconds");
      const position = f + (t > 0 ? c / t : 0);
      runtime.progress = n > 0 ? (position / n) * 100 : 0;
      runtime.status_title = "Enhancing video";
      const tail =
        remaining > 0
          ? `ETA ≈ ${formatDuration(remaining)}`
          : position > 0
            ? "Finishing frame"
            : "ETA: measuring first tile…";
      runtime.status_detail = `Frame ${f + 1} of ${n || "?"} · Tile ${c} / ${t || "?"} · ${tail}`;
      runtime.elapsed_seconds = num(data, "elapsed_seconds");
      runtime.active_tile_size = num(data, "active_tile_size");
      runtime.estimated_remaining_seconds = remaining;
      runtime.throughput_unit = "frames/s";
      break;
    }
    case "video_memory":
      if (!isActive(data, runtime)) break;
      runtime.video_memory = structuredClone(data);
      if (data.gpu_sample_available === true) {
        runtime.device_free_memory = num(data, "device_free_memory");
        runtime.device_allocated_memory = num(data, "device_allocated_memory");
      }
      runtime.live_system_ram_available = num(data, "system_ram_available");
      break;
    case "video_stage_progress": {
      if (!isActive(data, runtime)) break;
      const stage = text(data, "stage");
      runtime.status_title = VIDEO_STAGE_NAMES[stage] ?? "Processing video";
      const totalFrames = num(data, "total_frames");
      if (data.frames_processed !== undefined && data.frames_processed !== null && totalFrames > 0) {
        runtime.progress = (num(data, "frames_processed") / totalFrames) * 100;
      }
      if (data.estimated_remaining_seconds !== undefined && data.estimated_remaining_seconds !== null) {
        runtime.estimated_remaining_seconds = num(data, "estimated_remaining_seconds");
      }
      if (stage === "saving") {
        runtime.status_detail = "Finalizing video timing and audio…";
      } else {
        const total = num(data, "total");
        runtime.status_detail =
          (total > 0 ? `${num(data, "completed")} / ${total} · ` : "") +
          (totalFrames > 0 ? `From frame ${num(data, "frame_index") + 1} of ${totalFrames} · ` : "") +
          etaOr(runtime, "ETA: measuring first clip…");
      }
      runtime.elapsed_seconds = num(data, "elapsed_seconds");
      runtime.throughput_unit = "frames/s";
      break;
    }
    case "video_frame_started":
      runtime.status_title = "Enhancing video";
      runtime.status_detail =
        `Frame ${num(data, "frame_index") + 1} of ${num(data, "total_frames") || "?"} · ` +
        etaOr(runtime, "ETA: measuring first tile…");
      break;
    case "video_frame_completed": {
      const p = num(data, "frames_processed");
      const n = num(data, "total_frames");
      const elapsed = num(data, "elapsed_seconds");
      const remaining = num(data, "estimated_remaining_seconds");
      if (p > 0 && n > 0) runtime.progress = (p / n) * 100;
      runtime.status_title = "Enhancing video";
      runtime.status_detail = `Frame ${p} of ${n || "?"}` + (remaining > 0 ? ` · ETA ${formatDuration(remaining)}` : "");
      if (p > 0 && elapsed > 0) {
        runtime.elapsed_seconds = elapsed;
        runtime.estimated_remaining_seconds = remaining;
        runtime.throughput = p / elapsed;
        runtime.throughput_unit = "frames/s";
      }
      if (typeof data.jpeg_base64 === "string" && data.jpeg_base64) {
        runtime.result_preview_data_url = JPEG_PREFIX + data.jpeg_base64;
      }
      break;
    }
    case "live_preview_frame":
      if (
        isActive(data, runtime) &&
        data.preview_kind === "video" &&
        typeof data.jpeg_base64 === "string" &&
        data.jpeg_base64
      ) {
        runtime.result_preview_data_url = JPEG_PREFIX + data.jpeg_base64;
      }
      break;
    case "benchmark_started": {
      runtime.active_job_id = text(data, "job_id");
      delete runtime.video_memory;
      runtime.status_title = "Benchmark running";
      const measured = num(data, "measured_frame_count");
      if (text(data, "workload_version").startsWith("brivane-benchmark-v2")) {
        runtime.status_detail = `Multi-device benchmark · ${measured} phases · warming up each device`;
      } else {
        const warmup = num(data, "warmup_count");
        runtime.status_detail = `Warming up ${warmup} iteration${warmup === 1 ? "" : "s"} · then measuring ${measured} frames`;
      }
      runtime.progress = 0;
      break;
    }
    case "benchmark_progress": {
      const stage = text(data, "stage");
      runtime.progress = num(data, "percentage");
      runtime.status_title = "Benchmark running";
      const counts = `${num(data, "completed_frames")} of ${num(data, "total_frames")}`;
      runtime.status_detail = stage ? `Phase ${withStageColon(stage)} · ${counts}` : `Measured ${counts} frames`;
      break;
    }
    case "benchmark_stage_started":
    case "benchmark_stage_progress":
    case "benchmark_stage_completed": {
      const word = type.slice("benchmark_stage_".length);
      const stage = withStageColon(text(data, "stage"));
      const completed = num(data, "completed_units");
      const total = num(data, "total_units");
      runtime.progress = num(data, "percentage");
      runtime.status_title = "Benchmark running";
      runtime.status_detail =
        word === "progress" && completed > 0
          ? `${stage} · iteration ${completed}${total > 0 ? ` of ${total}` : ""}`
          : `${stage} · ${word}`;
      break;
    }
    case "benchmark_completed": {
      runtime.active_job_id = "";
      runtime.progress = 100;
      runtime.status_title = "Benchmark complete";
      const result = data.result;
      if (isObject(result)) {
        const fresh = structuredClone(result);
        next.latest_benchmark = fresh;
        if (typeof fresh.workload_version === "string" && fresh.workload_version.startsWith("brivane-benchmark-v2")) {
          foldMultiDeviceBenchmark(next, fresh, snapshot.latest_benchmark);
        } else {
          const score = typeof fresh.score === "number" ? fresh.score.toFixed(2) : "—";
          runtime.status_detail = `Score ${score} · local result saved`;
        }
      }
      break;
    }
    case "benchmark_cancelled":
      runtime.active_job_id = "";
      runtime.progress = 0;
      runtime.status_title = "Benchmark cancelled";
      runtime.status_detail = "No partial benchmark result was stored.";
      break;
    case "benchmark_failed":
      runtime.active_job_id = "";
      runtime.progress = 0;
      runtime.status_title = "Benchmark failed";
      runtime.status_detail = text(data, "error_message", "The benchmark could not finish.");
      break;
    case "job_completed":
    case "video_job_completed":
      runtime.active_job_id = "";
      runtime.result_preview_data_url = "";
      runtime.progress = 100;
      runtime.status_title = "Complete";
      runtime.status_detail = "The output was written successfully.";
      runtime.last_output_path = text(data, "output_path");
      runtime.elapsed_seconds = Math.max(num(data, "inference_seconds"), num(data, "elapsed_seconds"));
      runtime.estimated_remaining_seconds = 0;
      break;
    case "job_cancelled":
      runtime.active_job_id = "";
      runtime.status_title = "Cancelled";
      runtime.status_detail = "Temporary output was cleaned up.";
      break;
    case "job_failed":
      runtime.active_job_id = "";
      runtime.status_title = "Could not finish";
      runtime.status_detail = text(data, "error_message", "Unknown worker error.");
      break;
    case "engine_status":
      if (isActive(data, runtime)) runtime.status_detail = text(data, "message");
      break;
    case "warning":
      runtime.status_title = "Warning";
      runtime.status_detail = text(data, "message", "The engine reported a warning.");
      break;
    case "protocol_error":
      runtime.worker = "failed";
      runtime.status_title = "Engine incompatible";
      runtime.status_detail = text(data, "message", "Worker protocol mismatch.");
      break;
    case "download-started":
      runtime.download_model_id = text(data, "model_id");
      runtime.download_progress = 0;
      break;
    case "download-progress":
      runtime.download_model_id = text(data, "model_id");
      runtime.download_progress = num(data, "progress");
      break;
    case "download-completed":
    case "download-cancelled":
    case "download-failed":
      runtime.download_model_id = "";
      break;
  }
  return next;
}
