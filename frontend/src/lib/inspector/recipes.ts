// Saved recipes: the recipe built from the current choices, whether one matches the settings,
// and the settings change that applies one.
import type { AppSnapshot, CatalogModel, Json, Recipe, UiSettings } from "../records/records";
import { CUSTOM_MODEL, FRAME_BY_FRAME, catalogModel, effectiveQuality, engineHas, faceCompanion, isFaceModel, usingTemporalVideo } from "./planning";

interface Stage {
  kind: string;
  model_id: string;
  fidelity?: number;
}

const stagesOf = (recipe: Recipe): Stage[] => (Array.isArray(recipe.stages) ? (recipe.stages as unknown as Stage[]) : []);
const text = (value: Json | undefined, fallback: string) => (typeof value === "string" && value ? value : fallback);
// A field the recipe was stored without (null, or empty text where text is expected) keeps the
// current setting: a recipe need not carry the output settings.
const orCurrent = <T>(value: Json | undefined, current: T): T => (value === undefined || value === null ? current : (value as T));

export function recipeFromSettings(snapshot: AppSnapshot, settings: UiSettings, id: string, name: string): Recipe {
  const task = settings.task;
  const selected = catalogModel(snapshot, settings.selected_model_id);
  const faceOn = settings.enable_face_model && engineHas(snapshot, "face_aware");
  const stages: Stage[] = [];
  const pre = snapshot.catalog.models.find(
    (m) => m.native_scale === 1 && !isFaceModel(m) && m.model_id === settings.preprocess_model_id,
  );
  if (task === "upscale" && pre) stages.push({ kind: pre.model_id === "fbcnn_color" ? "deblock" : "restore", model_id: pre.model_id });
  stages.push({
    kind: task === "video" ? "video" : task === "denoise" ? "restore" : "upscale",
    model_id: task === "video" && usingTemporalVideo(settings) ? settings.selected_video_model_id : settings.selected_model_id,
  });
  const companion = faceCompanion(snapshot, selected);
  if (faceOn && companion) stages.push({ kind: "face_restore", model_id: companion.model_id, fidelity: settings.face_fidelity / 100 });
  const path = settings.custom_model_path ?? "";
  const trimmed = name.trim();
  return {
    id,
    name: trimmed || `My Recipe ${snapshot.recipes.length + 1}`,
    task,
    model_id: settings.selected_model_id,
    output_scale: settings.output_scale,
    tile_size: settings.tile_size,
    halo: settings.halo,
    precision: settings.precision,
    safe_memory: settings.safe_memory,
    video_model_id: settings.selected_video_model_id,
    custom_model_path:
      settings.selected_model_id === CUSTOM_MODEL && path.toLowerCase().endsWith(".safetensors") ? path : "",
    output_format: settings.output_format,
    preserve_metadata: settings.preserve_metadata,
    jpeg_quality: settings.jpeg_quality,
    deflicker: settings.deflicker,
    deflicker_window: settings.deflicker_window,
    video_container: settings.video_container,
    video_codec: settings.video_codec || "auto",
    video_hdr_mode: settings.video_hdr_mode || "tone_map",
    video_target_resolution: settings.video_target_resolution ?? 0,
    video_low_memory: settings.video_low_memory ?? true,
    video_crf: settings.video_crf,
    enable_face_model: faceOn,
    face_fidelity: settings.face_fidelity,
    quality: effectiveQuality(snapshot, settings),
    content: settings.content,
    fixes: settings.fixes,
    stages: stages as unknown as Json,
  };
}

function recipeScale(recipe: Recipe, models: CatalogModel[]): number {
  if (recipe.task === "denoise") return 1;
  const scale = Number(recipe.output_scale ?? 0);
  const native = models.find((m) => m.model_id === recipe.model_id)?.native_scale ?? scale;
  return Math.min(native, scale);
}

function recipePre(recipe: Recipe): string {
  if (recipe.task !== "upscale") return "";
  return stagesOf(recipe).find((s) => s.kind === "deblock" || s.kind === "restore")?.model_id ?? "";
}

const hasFaceStage = (recipe: Recipe) => stagesOf(recipe).some((s) => s.kind === "face_restore");

export function recipeMatchesSettings(recipe: Recipe, settings: UiSettings, models: CatalogModel[]): boolean {
  if (recipe.task !== settings.task) return false;
  if (recipe.task === "video" && text(recipe.video_model_id, FRAME_BY_FRAME) !== settings.selected_video_model_id) {
    return false;
  }
  const face = hasFaceStage(recipe) || recipe.enable_face_model === true;
  return (
    settings.selected_model_id === recipe.model_id &&
    settings.output_scale === recipeScale(recipe, models) &&
    settings.precision === recipe.precision &&
    settings.tile_size === recipe.tile_size &&
    settings.halo === recipe.halo &&
    settings.safe_memory === recipe.safe_memory &&
    (settings.preprocess_model_id ?? "") === recipePre(recipe) &&
    settings.enable_face_model === face &&
    (settings.quality || "custom") === text(recipe.quality, "custom")
  );
}

/** Whether a recipe is for the other media type than the selected item. */
export function recipeMismatch(recipe: Recipe, selectedKind: string | null): boolean {
  return selectedKind !== null && (recipe.task === "video") !== (selectedKind === "video");
}

export function recipeSettings(recipe: Recipe, settings: UiSettings, models: CatalogModel[]): Partial<UiSettings> {
  const face = stagesOf(recipe).find((s) => s.kind === "face_restore");
  const fidelity =
    face && typeof face.fidelity === "number"
      ? Math.round(face.fidelity * 100)
      : typeof recipe.face_fidelity === "number"
        ? recipe.face_fidelity
        : 70;
  return {
    task: recipe.task,
    selected_model_id: text(recipe.model_id, ""),
    selected_video_model_id: text(recipe.video_model_id, FRAME_BY_FRAME),
    preprocess_model_id: recipePre(recipe),
    custom_model_path: text(recipe.custom_model_path, ""),
    output_scale: recipeScale(recipe, models),
    output_format: text(recipe.output_format, settings.output_format),
    preserve_metadata: orCurrent(recipe.preserve_metadata, settings.preserve_metadata),
    jpeg_quality: orCurrent(recipe.jpeg_quality, settings.jpeg_quality),
    tile_size: recipe.tile_size as number,
    halo: recipe.halo as number,
    precision: recipe.precision as string,
    safe_memory: recipe.safe_memory as boolean,
    deflicker: orCurrent(recipe.deflicker, settings.deflicker),
    deflicker_window: orCurrent(recipe.deflicker_window, settings.deflicker_window),
    video_container: text(recipe.video_container, settings.video_container),
    video_codec: text(recipe.video_codec, settings.video_codec || "auto"),
    external_ffmpeg_path: settings.external_ffmpeg_path ?? "",
    video_hdr_mode: text(recipe.video_hdr_mode, "tone_map"),
    video_target_resolution: orCurrent(recipe.video_target_resolution, 0),
    video_low_memory: orCurrent(recipe.video_low_memory, true),
    video_crf: orCurrent(recipe.video_crf, settings.video_crf),
    enable_face_model: face ? true : recipe.enable_face_model === true,
    face_fidelity: fidelity,
    allow_unsafe_pickle_model: false,
    quality: text(recipe.quality, "custom"),
    content: text(recipe.content, settings.content),
    fixes: Array.isArray(recipe.fixes) ? (recipe.fixes as string[]) : [],
  };
}

export function recipeSubtitle(recipe: Recipe): string {
  return `${recipe.task} · ${recipe.output_scale}× · ${String(recipe.precision ?? "").toUpperCase()}`;
}
