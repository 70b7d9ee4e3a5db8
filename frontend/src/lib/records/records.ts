// The back end's records as the page receives them in JSON (snapshot, launch requests,
// playback info, engine and download messages). The page computes nothing into them except
// the two probe fields that only it writes.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface MediaItem {
  id: string;
  path: string;
  name: string;
  kind: string;
  width: number;
  height: number;
  frame_count: number;
  fps: number;
  duration_seconds: number;
  preview_data_url: string;
  probe_status: string;
  hdr_format: string;
  audio_warning: string;
  error: string;
  selected: boolean;
  // Page-only: the engine's current probe stage and when the first probe progress arrived.
  probe_stage?: string;
  probe_started_at?: number;
}

export interface Job {
  id: string;
  media_id: string;
  media_name: string;
  media_kind: string;
  status: string;
  progress: number;
  output_path: string;
  error: string;
  created_at: number;
  work_key: string;
  work_units: number;
  elapsed_seconds: number;
}

export interface UiSettings {
  interface_scale: number;
  batch_mode: boolean;
  task: string;
  selected_model_id: string;
  selected_video_model_id: string;
  preprocess_model_id: string;
  custom_model_path: string;
  output_scale: number;
  output_directory: string;
  output_format: string;
  preserve_metadata: boolean;
  jpeg_quality: number;
  device_id: string;
  tile_size: number;
  halo: number;
  precision: string;
  safe_memory: boolean;
  deflicker: boolean;
  deflicker_window: number;
  video_container: string;
  video_codec: string;
  automatic_video_format?: boolean;
  external_ffmpeg_path: string;
  video_hdr_mode: string;
  video_target_resolution?: number;
  video_low_memory?: boolean;
  video_crf: number;
  neural_engine?: boolean;
  anonymous_update_count: boolean;
  enable_face_model: boolean;
  face_fidelity: number;
  enable_live_preview: boolean;
  allow_unsafe_pickle_model: boolean;
  quality: string;
  content: string;
  fixes: string[];
  preset_pins: Record<string, string>;
  edit_model_id: string;
  edit_max_dimension: number;
  edit_steps: number;
  edit_seed: number;
}

export interface RecipeStage {
  [key: string]: Json;
}

export interface Recipe {
  id: string;
  name: string;
  task: string;
  [key: string]: Json;
}

export type ModelFile = {
  role: string;
  filename: string;
  size_bytes: number;
  sha256: string;
  download_url: string;
};

export interface CatalogModel {
  model_id: string;
  name: string;
  architecture: string;
  installed?: boolean;
  display_name?: string;
  native_scale?: number;
  purposes?: string[];
  fixes?: string[];
  stage?: string;
  quality_tier?: number;
  speed_tier?: number;
  speed_factor?: number;
  memory_factor?: number;
  size_bytes?: number;
  commercial_use_allowed?: boolean | null;
  pair_with?: string;
  recommended_halo?: number;
  vram_estimate_mb?: number;
  support_tier?: string;
  automated_download_allowed?: boolean;
  terms_acceptance_required?: boolean;
  rights_status?: string;
  license_name?: string;
  attribution_required?: boolean;
  author?: string;
  role?: string;
  description?: string;
  filename?: string;
  [key: string]: Json | undefined;
}

export interface VideoModel {
  model_id: string;
  name: string;
  files: ModelFile[];
  installed?: boolean;
  total_size_bytes?: number;
  automated_download_allowed?: boolean;
  terms_acceptance_required?: boolean;
  license_name?: string;
  author?: string;
  description?: string;
  engine_kind?: string;
  temporal_window?: number;
  min_unified_memory_gb?: number;
  [key: string]: Json | ModelFile[] | undefined;
}

export interface CatalogManifest {
  catalog_revision: string;
  schema_version: number;
  models: CatalogModel[];
  video_models: VideoModel[];
}

export interface DeviceInfo {
  id: string;
  type: string;
  name: string;
  total_memory: number;
  free_memory: number;
  supports_fp16: boolean;
  is_integrated: boolean;
  recommended_tile_sizes: number[];
  neural_engine?: boolean;
}

export interface CapabilityInfo {
  system_ram_total: number;
  system_ram_available: number;
  system_memory_pressure_percent: number;
  system_memory_pressure_level: string;
  system_compressed_memory: number;
  system_swap_total: number;
  system_swap_used: number;
  devices: DeviceInfo[];
  media?: Json;
}

export interface EngineInfo {
  protocol_version: number;
  minimum_protocol_version: number;
  engine_id: string;
  engine_version: string;
  features: string[];
  model_formats: string[];
  video_engines: string[];
}

export interface RuntimeStatus {
  video_memory?: Json;
  worker: string;
  active_job_id: string;
  status_title: string;
  status_detail: string;
  progress: number;
  last_output_path: string;
  result_preview_data_url: string;
  comparison_media_id: string;
  comparison_output_path: string;
  comparison_preview_data_url: string;
  comparison_error: string;
  download_model_id: string;
  download_progress: number;
  elapsed_seconds: number;
  estimated_remaining_seconds: number;
  throughput: number;
  throughput_unit: string;
  active_tile_size: number;
  device_free_memory: number;
  device_allocated_memory: number;
  live_system_ram_available: number;
  live_memory_pressure_percent: number;
  thermal_status: string;
}

export interface EditModel {
  model_id: string;
  name: string;
  family: string;
  quantization: string;
  files: ModelFile[];
  min_unified_memory_gb: number;
  min_vram_gb: number;
  default_steps: number;
  cfg_scale: number;
  license_name: string;
  license_url: string;
  source_url: string;
  terms_acceptance_required: boolean;
  automated_download_allowed: boolean;
  installed: boolean;
  total_size_bytes: number;
}

export interface EditCatalog {
  models: EditModel[];
  runtime_path: string;
}

export type BenchmarkResult = { [key: string]: Json };

/** A before/after picture of one benchmark scene on one device, live or stored with a result. */
export interface RenderRecord {
  device: string;
  scene_id: string;
  input_data_url: string;
  output_data_url: string;
  output_width?: number;
  output_height?: number;
}

export interface AppSnapshot {
  app_version: string;
  protocol_version: number;
  catalog: CatalogManifest;
  media: MediaItem[];
  jobs: Job[];
  settings: UiSettings;
  recipes: Recipe[];
  capabilities: CapabilityInfo;
  engine: EngineInfo | null;
  runtime: RuntimeStatus;
  latest_benchmark: BenchmarkResult | null;
  edit: EditCatalog;
}

/** The Explorer context-menu entries' state. */
export interface IntegrationStatus {
  platform: string;
  installed: boolean;
  summary: string;
  command_name: string;
}

export interface LaunchIntent {
  files: string[];
  preset: string | null;
  recipe: string | null;
  auto_start: boolean;
}

export interface PlaybackInfo {
  playback_note: string;
  original_path: string;
  enhanced_path: string;
  original_url?: string | null;
  enhanced_url?: string | null;
}

export interface WorkerEnvelope {
  type: string;
  data: { [key: string]: Json };
}

/** The job statuses that hold a media item in the queue. */
export const IN_FLIGHT_STATUSES: readonly string[] = ["queued", "starting", "running", "cancelling"];

/**
 * Whether a queue runs: a job is current, or jobs wait for their turn. Between two jobs of a batch
 * the runtime names no job for a moment while the next one still waits, and the queue's controls
 * must not fall back to those of an idle window then (a start button would run finished items
 * again, and a new cancel control would ignore presses for its first moment).
 */
export function queueRunning(snapshot: AppSnapshot): boolean {
  return snapshot.runtime.active_job_id !== "" || snapshot.jobs.some((job) => job.status === "queued");
}

/**
 * The snapshot as the status bar shows it. Between two jobs of a running batch the runtime names
 * no job for a moment and still reads as the end of the last one ("Complete"); the bar shows it
 * as the moment after, when the next job has been picked (the runtime's own texts for that), so
 * that its title, progress, estimate and height do not flicker at every job change.
 */
export function statusSnapshot(snapshot: AppSnapshot): AppSnapshot {
  const { runtime, jobs } = snapshot;
  if (runtime.active_job_id !== "" || runtime.worker !== "ready" || runtime.status_title !== "Complete") return snapshot;
  // The list is newest first, and the queue runs the oldest waiting job next.
  const waiting = jobs.filter((job) => job.status === "queued");
  const next = waiting[waiting.length - 1];
  if (!next) return snapshot;
  return {
    ...snapshot,
    jobs: jobs.map((job) => (job === next ? { ...job, status: "starting" } : job)),
    runtime: {
      ...runtime,
      active_job_id: next.id,
      status_title: "Queued",
      status_detail: "Sending the next item to the inference engine.",
      progress: 0,
      result_preview_data_url: "",
    },
  };
}
