// The snapshot the page shows outside the desktop window (an ordinary browser during
// development): built from the page's copies of the catalog, the editing-model list and the
// version, which the build takes from the same files the program compiles in.
import catalogSource from "../../../../src/catalog/builtin_catalog.json";
import editModelsSource from "../../../../src/editing/builtin_edit_models.json";
import versionFile from "../../../../VERSION?raw";
import type { AppSnapshot, CatalogManifest, EditModel, ModelFile } from "../records/records";

const sumSizes = (files: ModelFile[]) => files.reduce((total, file) => total + file.size_bytes, 0);

export function previewSnapshot(): AppSnapshot {
  const catalog = structuredClone(catalogSource) as unknown as CatalogManifest;
  const editModels = structuredClone(editModelsSource) as unknown as EditModel[];
  return {
    app_version: versionFile.trim(),
    protocol_version: 1,
    catalog: {
      ...catalog,
      models: catalog.models.map((model) => ({ ...model, installed: false })),
      video_models: catalog.video_models.map((model) => ({
        ...model,
        installed: false,
        total_size_bytes: sumSizes(model.files),
      })),
    },
    media: [],
    jobs: [],
    recipes: [],
    settings: {
      interface_scale: 100,
      batch_mode: false,
      task: "",
      selected_model_id: "",
      selected_video_model_id: "frame_by_frame",
      preprocess_model_id: "",
      custom_model_path: "",
      output_scale: 4,
      output_directory: "",
      output_format: "png",
      preserve_metadata: true,
      jpeg_quality: 98,
      device_id: "cpu",
      tile_size: 256,
      halo: 32,
      precision: "fp32",
      safe_memory: false,
      deflicker: false,
      deflicker_window: 3,
      video_container: "mp4",
      video_codec: "av1",
      external_ffmpeg_path: "",
      video_hdr_mode: "tone_map",
      video_crf: 18,
      anonymous_update_count: true,
      enable_face_model: false,
      face_fidelity: 70,
      enable_live_preview: true,
      allow_unsafe_pickle_model: false,
      quality: "",
      content: "photo",
      fixes: [],
      preset_pins: {},
      edit_model_id: "",
      edit_max_dimension: 512,
      edit_steps: 40,
      edit_seed: 42,
    },
    capabilities: {
      system_ram_total: 0,
      system_ram_available: 0,
      system_memory_pressure_percent: 0,
      system_memory_pressure_level: "unknown",
      system_compressed_memory: 0,
      system_swap_total: 0,
      system_swap_used: 0,
      devices: [
        {
          id: "cpu",
          type: "cpu",
          name: "Launch the desktop shell to detect hardware",
          total_memory: 0,
          free_memory: 0,
          supports_fp16: false,
          is_integrated: false,
          recommended_tile_sizes: [64, 128, 192, 256],
        },
      ],
    },
    engine: null,
    runtime: {
      worker: "unavailable",
      active_job_id: "",
      status_title: "Interface preview",
      status_detail: "Run scripts/run to start the desktop shell with the local engine.",
      progress: 0,
      last_output_path: "",
      result_preview_data_url: "",
      comparison_media_id: "",
      comparison_output_path: "",
      comparison_preview_data_url: "",
      comparison_error: "",
      download_model_id: "",
      download_progress: 0,
      elapsed_seconds: 0,
      estimated_remaining_seconds: 0,
      throughput: 0,
      throughput_unit: "",
      active_tile_size: 0,
      device_free_memory: 0,
      device_allocated_memory: 0,
      live_system_ram_available: 0,
      live_memory_pressure_percent: 0,
      thermal_status: "Not exposed by this backend",
    },
    latest_benchmark: null,
    edit: {
      models: editModels.map((model) => ({ ...model, installed: false, total_size_bytes: sumSizes(model.files) })),
      runtime_path: "",
    },
  };
}
