// The arguments of start_jobs and start_edit, built from the settings. Every key is sent, with
// the page's defaults for settings an older file may lack.
import type { AppSnapshot, UiSettings } from "../records/records";
import { engineHas } from "./planning";
import { editDevice, editModelOf, editSize, editSteps } from "./editing";
import { selectedMedia } from "./derive";

export interface StartBatchInput {
  media_ids: string[];
  batch_mode: boolean;
  task: string;
  model_id: string;
  video_model_id: string;
  preprocess_model_id: string;
  custom_model_path: string;
  output_directory: string;
  output_format: string;
  output_scale: number;
  preserve_metadata: boolean;
  jpeg_quality: number;
  device: string;
  tile_size: number;
  halo: number;
  precision: string;
  safe_memory: boolean;
  neural_engine: boolean;
  deflicker: boolean;
  deflicker_window: number;
  video_container: string;
  video_codec: string;
  external_ffmpeg_path: string;
  video_hdr_mode: string;
  video_target_resolution: number;
  video_low_memory: boolean;
  video_crf: number;
  enable_face_model: boolean;
  face_fidelity: number;
  enable_live_preview: boolean;
  allow_unsafe_pickle_model: boolean;
}

export interface StartEditInput {
  media_id: string;
  model_id: string;
  prompt: string;
  runtime_path: string;
  device: string;
  max_dimension: number;
  steps: number;
  seed: number;
  accepted_terms: boolean;
  output_directory: string;
}

/** Given ids (a launch request's) decide batch mode by their count; else the setting does. */
export function buildStartBatchInput(
  snapshot: AppSnapshot,
  settings: UiSettings,
  ids: string[],
  given: boolean,
): StartBatchInput {
  return {
    media_ids: ids,
    batch_mode: given ? ids.length > 1 : settings.batch_mode,
    task: settings.task,
    model_id: settings.selected_model_id,
    video_model_id: settings.selected_video_model_id,
    preprocess_model_id: settings.task === "upscale" ? settings.preprocess_model_id : "",
    custom_model_path: settings.custom_model_path,
    output_directory: settings.output_directory,
    output_format: settings.output_format,
    output_scale: settings.output_scale,
    preserve_metadata: settings.preserve_metadata,
    jpeg_quality: settings.jpeg_quality,
    device: settings.device_id,
    tile_size: settings.tile_size,
    halo: settings.halo,
    precision: settings.precision,
    safe_memory: settings.safe_memory,
    neural_engine: settings.neural_engine ?? true,
    deflicker: settings.deflicker,
    deflicker_window: settings.deflicker_window,
    video_container: settings.video_container,
    video_codec: settings.video_codec || "auto",
    external_ffmpeg_path: settings.external_ffmpeg_path ?? "",
    video_hdr_mode: settings.video_hdr_mode || "tone_map",
    video_target_resolution: settings.video_target_resolution ?? 0,
    video_low_memory: settings.video_low_memory ?? true,
    video_crf: settings.video_crf,
    enable_face_model: settings.enable_face_model && engineHas(snapshot, "face_aware"),
    face_fidelity: settings.face_fidelity,
    enable_live_preview: settings.enable_live_preview,
    allow_unsafe_pickle_model: settings.allow_unsafe_pickle_model,
  };
}

/** Null when there is no selected item, chosen model or editing device. */
export function buildStartEditInput(
  snapshot: AppSnapshot,
  settings: UiSettings,
  page: { prompt: string; runtimePath: string; termsAccepted: boolean },
): StartEditInput | null {
  const item = selectedMedia(snapshot);
  const model = editModelOf(snapshot, settings.edit_model_id);
  const device = editDevice(snapshot.capabilities, settings);
  if (!item || !model || !device) return null;
  return {
    media_id: item.id,
    model_id: model.model_id,
    prompt: page.prompt.trim(),
    runtime_path: page.runtimePath || snapshot.edit.runtime_path,
    device: device.id,
    max_dimension: editSize(snapshot, settings),
    steps: editSteps(settings, model),
    seed: settings.edit_seed,
    accepted_terms: page.termsAccepted,
    output_directory: settings.output_directory,
  };
}
