// Snapshots over the built-in catalog and editing-model list for the inspector's tests.
import catalogSource from "../../../../src/catalog/builtin_catalog.json";
import editModelsSource from "../../../../src/editing/builtin_edit_models.json";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot, CatalogManifest, DeviceInfo, EditModel, Job, MediaItem } from "../records/records";

export const GIB = 1_073_741_824;

export function media(id: string, extra: Partial<MediaItem> = {}): MediaItem {
  return {
    id, path: `/media/${id}`, name: id, kind: "image", width: 1920, height: 1080, frame_count: 0, fps: 0,
    duration_seconds: 0, preview_data_url: "", probe_status: "ready", hdr_format: "", audio_warning: "", error: "",
    selected: false, ...extra,
  };
}

export function job(id: string, extra: Partial<Job> = {}): Job {
  return {
    id, media_id: id, media_name: id, media_kind: "image", status: "queued", progress: 0, output_path: "", error: "",
    created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0, ...extra,
  };
}

export function device(id: string, gib: number, extra: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id, type: id.split(":")[0], name: `${id.toUpperCase()} device`, total_memory: gib * GIB, free_memory: 0,
    supports_fp16: true, is_integrated: false, recommended_tile_sizes: [], ...extra,
  };
}

/** The built-in catalog and editing list, nothing installed, an idle ready engine. */
export function catalogSnapshot(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = previewSnapshot();
  const catalog = structuredClone(catalogSource) as unknown as CatalogManifest;
  s.catalog.models = catalog.models.map((m) => ({ ...m, installed: false }));
  s.edit.models = (structuredClone(editModelsSource) as unknown as EditModel[]).map((m) => ({
    ...m,
    installed: false,
    total_size_bytes: m.files.reduce((t, f) => t + f.size_bytes, 0),
  }));
  s.runtime.worker = "ready";
  s.runtime.status_title = "Ready";
  s.engine = {
    protocol_version: 1, minimum_protocol_version: 1, engine_id: "test", engine_version: "1",
    features: ["face_aware", "image_edit"], model_formats: [], video_engines: [],
  };
  s.settings.task = "upscale";
  change(s);
  return s;
}

export function install(s: AppSnapshot, ...ids: string[]) {
  for (const m of [...s.catalog.models, ...s.catalog.video_models, ...s.edit.models]) {
    if (ids.includes(m.model_id)) m.installed = true;
  }
}
