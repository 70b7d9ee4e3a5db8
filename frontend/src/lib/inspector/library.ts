// The model library's groups and texts: which models each group lists and in what order.
import { formatBytes } from "../format/format";
import type { AppSnapshot, CatalogModel, DeviceInfo, EditModel, UiSettings } from "../records/records";
import { EDIT_FAMILIES, editFit } from "./editing";
import { contentFit, isFaceModel, modelCandidates, presetModel } from "./planning";

export type GroupId = "job" | "photos" | "illustration" | "faces" | "fix" | "video" | "edit" | "installed" | "own";
export type Slot = "browse" | "primary" | "edit";

export interface LibraryContext {
  task: string;
  content: string;
  quality: string;
  slot: Slot;
}

export const GROUP_LABELS: Record<GroupId, string> = {
  job: "For this job",
  photos: "Upscale photos",
  illustration: "Illustration",
  faces: "Faces",
  fix: "Fix noise, blur, JPEG",
  video: "Video (Labs)",
  edit: "Edit with a prompt",
  installed: "Installed",
  own: "Your own file",
};

const upscaler = (m: CatalogModel) => (m.native_scale ?? 0) > 1 && !isFaceModel(m);
const hasPurpose = (m: CatalogModel, ...words: string[]) => words.some((w) => m.purposes?.includes(w));

export function firstGroup(slot: Slot): GroupId {
  return slot === "browse" ? "photos" : slot === "edit" ? "edit" : "job";
}

export function jobCandidates(snapshot: AppSnapshot, context: LibraryContext): CatalogModel[] {
  if (context.slot === "browse" || !context.task) return [];
  const candidates = modelCandidates(snapshot, context.task);
  if (context.task === "denoise") return candidates;
  return candidates
    .filter((m) => contentFit(m, context.content) > 0)
    .sort(
      (a, b) =>
        contentFit(b, context.content) - contentFit(a, context.content) ||
        (b.quality_tier ?? 0) - (a.quality_tier ?? 0) ||
        (b.speed_tier ?? 0) - (a.speed_tier ?? 0),
    );
}

export function imageGroupModels(snapshot: AppSnapshot, group: GroupId, context: LibraryContext): CatalogModel[] {
  const models = snapshot.catalog.models;
  switch (group) {
    case "job":
      return jobCandidates(snapshot, context);
    case "photos":
      return models
        .filter((m) => upscaler(m) && hasPurpose(m, "photo", "general"))
        .sort((a, b) => (b.quality_tier ?? 0) - (a.quality_tier ?? 0));
    case "illustration":
      return models.filter((m) => upscaler(m) && hasPurpose(m, "illustration", "anime"));
    case "faces":
      return models.filter(isFaceModel);
    case "fix":
      return models.filter((m) => m.native_scale === 1 && !isFaceModel(m));
    case "installed":
      return models.filter((m) => m.installed);
    default:
      return [];
  }
}

export function hasJobGroup(context: LibraryContext): boolean {
  return context.slot === "primary" && context.task !== "" && context.task !== "edit";
}

/** Editing families with their fitting and heavy models; families that fit come first. */
export function editFamilies(snapshot: AppSnapshot, device: DeviceInfo | null) {
  const families = EDIT_FAMILIES.map((family) => {
    const models = snapshot.edit.models.filter((m) => m.family === family.id);
    const heavy = models.filter((m) => editFit(m, snapshot.capabilities, device) === "too_heavy");
    return { ...family, fitting: models.filter((m) => !heavy.includes(m)), heavy };
  });
  return [...families.filter((f) => f.fitting.length > 0), ...families.filter((f) => f.fitting.length === 0)];
}

export function onThisComputer(snapshot: AppSnapshot): number {
  const images = snapshot.catalog.models.filter((m) => m.installed).reduce((t, m) => t + (m.size_bytes ?? 0), 0);
  const edits = snapshot.edit.models.filter((m) => m.installed).reduce((t, m) => t + m.total_size_bytes, 0);
  return images + edits;
}

export function groupCount(snapshot: AppSnapshot, group: GroupId, context: LibraryContext): string {
  if (group === "own") return "";
  if (group === "video") return String(snapshot.catalog.video_models.length);
  if (group === "edit") return String(snapshot.edit.models.length);
  if (group === "installed") {
    const count =
      snapshot.catalog.models.filter((m) => m.installed).length + snapshot.edit.models.filter((m) => m.installed).length;
    const bytes = onThisComputer(snapshot);
    return bytes > 0 ? `${count} · ${formatBytes(bytes)}` : String(count);
  }
  return String(imageGroupModels(snapshot, group, context).length);
}

export function rightsText(model: CatalogModel): string {
  const status = model.rights_status || (model.commercial_use_allowed === true ? "verified" : "unresolved");
  if (status === "non_commercial") return "Non-commercial";
  if (status === "unresolved") return "Rights unresolved · your file";
  if (status === "attribution") return `${model.license_name ?? ""} · attribution`;
  return model.license_name ?? "";
}

export function memoryWhileRunning(model: CatalogModel): string {
  const mb = model.vram_estimate_mb ?? 0;
  if (!mb) return "Not estimated";
  if (mb >= 1000) {
    const gb = mb / 1000;
    return `about ${Number.isInteger(gb) ? gb : gb.toFixed(1)} GB`;
  }
  return `about ${mb} MB`;
}

export function speedText(model: CatalogModel): string {
  const tier = model.speed_tier ?? 0;
  return tier >= 3 ? "Fast" : tier === 2 ? "Medium" : "Slow";
}

export function contextChip(context: LibraryContext): string {
  if (context.slot === "edit") return "Choosing for Edit";
  if (context.slot !== "primary" || !context.task) return "";
  const task = context.task === "video" ? "Video" : context.task === "denoise" ? "Restore" : "Upscale";
  const quality = context.quality === "quick" ? "Quick" : context.quality === "best" ? "Best" : "Custom";
  return `Choosing for ${task} · ${quality} · ${context.content === "illustration" ? "Illustration" : "Photo"}`;
}

export function presetIds(snapshot: AppSnapshot, settings: UiSettings): { quick: string; best: string } {
  const task = settings.task;
  if (!task) return { quick: "", best: "" };
  const id = (quality: string) => presetModel(snapshot, task, quality, settings.content, settings.preset_pins)?.model_id ?? "";
  return { quick: id("quick"), best: id("best") };
}

export function editNeedsLine(model: EditModel, heavy: boolean, apple: boolean): string {
  if (heavy) return `Needs ${apple ? `a Mac with ${model.min_unified_memory_gb} GB` : `${model.min_vram_gb} GB of GPU memory`}`;
  return `Needs ${apple ? `${model.min_unified_memory_gb} GB of memory` : `${model.min_vram_gb} GB of GPU memory`}`;
}
