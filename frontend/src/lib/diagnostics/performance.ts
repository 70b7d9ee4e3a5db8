// What the Performance & Diagnostics dialog shows for a snapshot and a benchmark result. Pure:
// the dialog's state and views call these with what they hold.
import { formatBytes, formatDuration } from "../format/format";
import type { AppSnapshot, BenchmarkResult, DeviceInfo, Json, RenderRecord } from "../records/records";

export type { RenderRecord };

export const BENCHMARK_MODEL_ID = "span_photo_x4";

export type BenchmarkPhase = "idle" | "downloading" | "starting";

export interface SceneResult {
  scene_id: string;
  megapixels_per_second: number;
  median_ms: number;
  iterations: number;
  encode_ms: number | null;
  preview: RenderRecord | null;
}

export interface DeviceResult {
  device: string;
  device_type: string;
  device_name: string;
  score: number;
  stable: boolean;
  cv_percent: number | null;
  thermal_state: string;
  completed_at_unix: number;
  scenes: SceneResult[];
}

const num = (value: Json | undefined): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const optionalNum = (value: Json | undefined): number | null =>
  typeof value === "number" && Number.isFinite(value) ? value : null;
const str = (value: Json | undefined): string => (typeof value === "string" ? value : "");
const list = (value: Json | undefined): Json[] => (Array.isArray(value) ? value : []);
const object = (value: Json | undefined): { [key: string]: Json } =>
  value && typeof value === "object" && !Array.isArray(value) ? value : {};

export function asRender(value: Json | undefined): RenderRecord | null {
  const record = object(value);
  if (typeof record.input_data_url !== "string" || typeof record.output_data_url !== "string") return null;
  const render: RenderRecord = {
    device: str(record.device),
    scene_id: str(record.scene_id),
    input_data_url: record.input_data_url,
    output_data_url: record.output_data_url,
  };
  if (typeof record.output_width === "number") render.output_width = record.output_width;
  if (typeof record.output_height === "number") render.output_height = record.output_height;
  return render;
}

function asDeviceResult(value: Json): DeviceResult {
  const record = object(value);
  return {
    device: str(record.device),
    device_type: str(record.device_type),
    device_name: str(record.device_name),
    score: num(record.score),
    stable: record.stable === true,
    cv_percent: optionalNum(record.cv_percent),
    thermal_state: str(record.thermal_state),
    completed_at_unix: num(record.completed_at_unix),
    scenes: list(record.scenes).map((scene) => {
      const s = object(scene);
      return {
        scene_id: str(s.scene_id),
        megapixels_per_second: num(s.megapixels_per_second),
        median_ms: num(s.median_ms),
        iterations: num(s.iterations),
        encode_ms: optionalNum(s.encode_ms),
        preview: asRender(s.preview),
      };
    }),
  };
}

/** The default benchmark device: the first accelerator, else the processor. */
export function defaultBenchmarkDevice(devices: DeviceInfo[]): string {
  return devices.find((device) => device.id !== "cpu")?.id ?? "cpu";
}

export function deviceKind(id: string): "CPU" | "GPU" {
  return id === "cpu" ? "CPU" : "GPU";
}

export function deviceOptionLabel(device: DeviceInfo): string {
  return `${deviceKind(device.id)} · ${device.name} (${device.id.toUpperCase()})`;
}

export function benchmarkModel(snapshot: AppSnapshot) {
  return snapshot.catalog.models.find((model) => model.model_id === BENCHMARK_MODEL_ID) ?? null;
}

/** Why the benchmark cannot run now, or "" when it can. */
export function blockedReason(snapshot: AppSnapshot): string {
  const runtime = snapshot.runtime;
  if (runtime.worker !== "ready") return "Waiting for the inference engine to become ready.";
  if (runtime.active_job_id !== "" && !runtime.active_job_id.startsWith("benchmark-")) {
    return "Finish or cancel the current work before benchmarking.";
  }
  if (runtime.download_model_id !== "") return "Wait for the current model download to finish before benchmarking.";
  const model = benchmarkModel(snapshot);
  if (!model) return "The benchmark model is unavailable in this catalog.";
  if (!model.installed && (model.automated_download_allowed === false || model.terms_acceptance_required === true)) {
    return "Import the SPAN Quick model before benchmarking.";
  }
  return "";
}

export interface MainButtonInput {
  running: boolean;
  cancelling: boolean;
  phase: BenchmarkPhase;
  downloadProgress: number;
  installed: boolean;
  blocked: boolean;
}

export function mainButton(input: MainButtonInput): { label: string; disabled: boolean } {
  const { running, cancelling, phase } = input;
  let label: string;
  if (running && cancelling) label = "Cancelling…";
  else if (running) label = "Cancel Benchmark";
  else if (phase === "downloading") label = `Downloading SPAN · ${Math.round(input.downloadProgress)}%`;
  else if (phase === "starting") label = "Starting benchmark…";
  else label = input.installed ? "Run Benchmark" : "Download & run benchmark";
  const disabled = cancelling || (!running && (phase !== "idle" || input.blocked));
  return { label, disabled };
}

export function isV2(result: BenchmarkResult): boolean {
  return str(result.workload_version).startsWith("brivane-benchmark-v2");
}

/** The per-device history: the carried history, else this run's devices. */
export function deviceHistory(result: BenchmarkResult | null): DeviceResult[] {
  if (!result) return [];
  const history = list(result.device_history);
  const chosen = history.length > 0 ? history : list(result.device_results);
  return chosen.map(asDeviceResult);
}

/** The stored previews of every scene of every device of the run. */
export function storedRenders(result: BenchmarkResult | null): RenderRecord[] {
  if (!result) return [];
  return list(result.device_results)
    .map(asDeviceResult)
    .flatMap((device) => device.scenes.map((scene) => scene.preview).filter((r): r is RenderRecord => r !== null));
}

/** What the render tiles show: the live renders, nothing while a run has none yet, else the stored ones. */
export function studioRenders(live: RenderRecord[], running: boolean, result: BenchmarkResult | null): RenderRecord[] {
  if (live.length > 0) return live;
  if (running) return [];
  return storedRenders(result);
}

const SCENES: Record<string, [string, string]> = {
  "s1-classroom": ["Classroom", "Compute"],
  "s2-gallery": ["Gallery · tiled", "Tiled processing"],
  "s3-gallery-encode": ["Gallery · encode", "Image export"],
};

export const sceneName = (id: string) => SCENES[id]?.[0] ?? id;
export const renderTileName = (id: string) => SCENES[id]?.[1] ?? id;

export type Stability = "stable" | "unmeasured" | "unstable";

function stability(stable: boolean, cv: number | null): Stability {
  if (stable) return "stable";
  return cv === null ? "unmeasured" : "unstable";
}

export interface HeroView {
  kindLabel: string;
  stability: Stability;
  pill: string;
  /** The score line when the result is stable. */
  score: { value: string; unit: string; note: string } | null;
  /** The headline and explanation when it is not. */
  headline: string;
  explanation: string;
}

export function heroView(result: BenchmarkResult): HeroView {
  const first = list(result.device_results).map(asDeviceResult)[0];
  const kind = first?.device_type === "cpu" ? "CPU" : "GPU";
  const cv = optionalNum(result.cv_percent);
  const state = stability(result.stable === true, cv);
  const pill = { stable: "● Stable result", unmeasured: "● Consistency unmeasured", unstable: "● Unstable result" }[
    state
  ];
  const view: HeroView = { kindLabel: `Latest ${kind} score`, stability: state, pill, score: null, headline: "", explanation: "" };
  if (state === "stable") {
    const system = optionalNum(result.system_score);
    view.score =
      system !== null
        ? { value: system.toFixed(2), unit: "output MP/s", note: "Higher is faster · GPU score across all three scenes" }
        : { value: num(result.cpu_score).toFixed(2), unit: "output MP/s", note: "CPU score across all three scenes" };
  } else if (state === "unmeasured") {
    view.headline = "Consistency unmeasured";
    view.explanation =
      "This device completed too few repetitions within the measurement window. Scene timings are saved below.";
  } else {
    view.headline = "Run varied too much";
    view.explanation = "Close background apps and rerun for a publishable score.";
  }
  return view;
}

export type SideView =
  | { kind: "reference"; ratio: string; label: string; fill: number; name: string }
  | { kind: "confidence"; value: string; caption: string };

export function sideView(result: BenchmarkResult): SideView {
  const label = result.reference_label;
  const ratio = optionalNum(result.reference_ratio);
  if (result.stable === true && typeof label === "string" && label !== "" && ratio !== null) {
    return {
      kind: "reference",
      ratio: ratio.toFixed(2),
      label,
      fill: Math.min(100, Math.max(4, ratio * 50)),
      name: `${ratio.toFixed(2)} times the ${label} reference`,
    };
  }
  const cv = optionalNum(result.cv_percent);
  return cv === null
    ? { kind: "confidence", value: "—", caption: "more repetitions needed" }
    : { kind: "confidence", value: `${cv.toFixed(1)}%`, caption: "timing spread · target ≤ 5%" };
}

export function spreadText(cv: number | null): string {
  return cv === null ? "Too few repetitions" : `${cv.toFixed(1)}% spread`;
}

export function resultFacts(result: BenchmarkResult): { label: string; value: string; warn?: boolean }[] {
  const cv = optionalNum(result.cv_percent);
  const elapsed = optionalNum(result.result_elapsed_seconds) ?? num(result.total_elapsed_seconds);
  return [
    { label: "Consistency", value: spreadText(cv), warn: cv !== null && result.stable !== true },
    { label: "Total time", value: formatDuration(elapsed) },
    { label: "Workload", value: "v2 · 3 fixed scenes" },
  ];
}

/** Bar lengths relative to the best score, held within 5..100 percent. */
export function barPercents(scores: number[]): number[] {
  const largest = Math.max(1, ...scores);
  return scores.map((score) => Math.min(100, Math.max(5, (score / largest) * 100)));
}

export interface DeviceCard {
  kind: "CPU" | "GPU";
  name: string;
  score: string;
  bar: number;
  stability: Stability;
  badge: string;
  spread: string;
  thermal: string;
  completedAt: number;
  scenes: { name: string; rate: string; median: string; extra: string }[];
}

export function deviceCards(history: DeviceResult[]): DeviceCard[] {
  const bars = barPercents(history.map((device) => device.score));
  return history.map((device, index) => {
    const state = stability(device.stable, device.cv_percent);
    return {
      kind: device.device_type === "cpu" ? "CPU" : "GPU",
      name: device.device_name,
      score: device.score.toFixed(2),
      bar: bars[index],
      stability: state,
      badge: { stable: "● Stable", unmeasured: "● Unmeasured consistency", unstable: "● Unstable" }[state],
      spread: spreadText(device.cv_percent),
      thermal: device.thermal_state,
      completedAt: device.completed_at_unix,
      scenes: device.scenes.map((scene) => ({
        name: sceneName(scene.scene_id),
        rate: `${scene.megapixels_per_second.toFixed(2)} MP/s`,
        median: `${scene.median_ms.toFixed(0)} ms`,
        extra: scene.encode_ms !== null ? `+${scene.encode_ms.toFixed(0)} ms encode` : `${scene.iterations} runs`,
      })),
    };
  });
}

export function legacyFacts(result: BenchmarkResult): { label: string; value: string }[] {
  const peak = num(result.peak_memory_bytes);
  return [
    {
      label: "Median / p95",
      value: `${num(result.median_inference_ms).toFixed(1)} / ${num(result.p95_inference_ms).toFixed(1)} ms`,
    },
    {
      label: "Throughput",
      value: `${num(result.end_to_end_fps).toFixed(2)} fps · ${num(result.processed_megapixels_per_second).toFixed(3)} MP/s`,
    },
    { label: "Device", value: `${str(result.device)} · ${str(result.model_name)}` },
    { label: "Peak process memory", value: peak > 0 ? formatBytes(peak) : "Not reliably available" },
  ];
}

export interface HardwareSection {
  heading: string;
  caption: string;
  rows: { label: string; value: string }[];
}

export function hardwareSection(snapshot: AppSnapshot, running: boolean, benchmarkDevice: string): HardwareSection {
  const { runtime, capabilities, settings } = snapshot;
  const find = (id: string) => capabilities.devices.find((device) => device.id === id);
  if (running) {
    const device = find(benchmarkDevice);
    const capacity =
      benchmarkDevice === "cpu"
        ? "Uses system RAM"
        : device && num(device.total_memory) > 0
          ? formatBytes(device.total_memory)
          : "Not reported";
    return {
      heading: "Benchmark hardware",
      caption: "Selected for this run",
      rows: [
        { label: "Backend", value: device ? device.type.toUpperCase() : "Detecting" },
        { label: "Device", value: device ? device.name : "Detecting" },
        { label: "Device capacity", value: capacity },
        { label: "Model", value: "SPAN · fixed benchmark workload" },
        { label: "Timing and memory", value: "Measurements appear in the completed scene results." },
      ],
    };
  }
  const device = find(settings.device_id);
  // Read defensively: a snapshot from an older back end may lack the live figures.
  const free = num(runtime.device_free_memory);
  let memory = "Not reported";
  if (free > 0) {
    memory = `${formatBytes(free)} free · ${formatBytes(num(runtime.device_allocated_memory))} used`;
  } else if (device && num(device.free_memory) > 0) {
    memory = `${formatBytes(device.free_memory)} free`;
  }
  const available = num(runtime.live_system_ram_available) || num(capabilities.system_ram_available);
  const pressure = num(runtime.live_memory_pressure_percent) || num(capabilities.system_memory_pressure_percent);
  const throughput = num(runtime.throughput);
  const seconds = (value: number) => (value > 0 ? formatDuration(value) : "—");
  return {
    heading: "Live hardware",
    caption: "Current worker state",
    rows: [
      { label: "Backend", value: device ? device.type.toUpperCase() : "Detecting" },
      { label: "Device", value: device ? device.name : "Detecting" },
      { label: "Worker", value: runtime.worker },
      { label: "Device memory", value: memory },
      { label: "System memory", value: `${formatBytes(available)} available` },
      {
        label: "Memory pressure",
        value: `${Math.round(pressure)}% · ${capabilities.system_memory_pressure_level}`,
      },
      {
        label: "Throughput",
        value: throughput !== 0 ? `${throughput.toFixed(2)} ${runtime.throughput_unit}` : "Waiting for a job",
      },
      {
        label: "Elapsed / ETA",
        value: `${seconds(num(runtime.elapsed_seconds))} / ${seconds(num(runtime.estimated_remaining_seconds))}`,
      },
      {
        label: "Tile",
        value: `${num(runtime.active_tile_size) || settings.tile_size}px · halo ${settings.halo}px`,
      },
      { label: "Thermals", value: runtime.thermal_status },
    ],
  };
}

/** The dialog after "Copy diagnostics": what it shows for the summary obtained and the failure, if any. */
export function diagnosticsOutcome(
  text: string | null,
  failure: string | null,
): { title: string; message: string; text: string } {
  if (failure === null && text !== null) {
    return {
      title: "Diagnostics copied",
      message: "Private file paths and media names were intentionally omitted.",
      text,
    };
  }
  return { title: "Diagnostics", message: text ?? failure ?? "", text: text ?? "" };
}
