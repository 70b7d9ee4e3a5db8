// The Edit task's rules: editing devices and their memory budget, whether a model fits, the
// default model, the largest edit size, the edited image size and why editing cannot start.
import type { AppSnapshot, CapabilityInfo, DeviceInfo, EditModel, UiSettings } from "../records/records";

const GIB = 1_073_741_824;

export const EDIT_FAMILIES = [
  {
    id: "qwen-image-edit-2511",
    label: "Qwen Image Edit 2511",
    summary: "Edits a photo from a written instruction · Apache-2.0",
  },
  { id: "flux2-klein-4b", label: "FLUX.2 klein 4B", summary: "Fast 4-step editor for 16 GB computers · Apache-2.0" },
] as const;

export type EditFit = "runs" | "too_heavy" | "unknown";
export const EDIT_FIT_TEXT: Record<EditFit, string> = {
  runs: "Fits this computer",
  too_heavy: "Too heavy for this computer",
  unknown: "",
};

export const EDIT_SIZES = [512, 768, 1024] as const;
export const PROMPT_LIMIT = 4000;

export function familyLabel(id: string): string {
  return EDIT_FAMILIES.find((family) => family.id === id)?.label ?? id;
}

export function editDevices(capabilities: CapabilityInfo): DeviceInfo[] {
  return (capabilities.devices ?? []).filter((d) => d.id === "mps" || d.id === "cuda" || /^cuda:\d+$/.test(d.id));
}

export function editDevice(capabilities: CapabilityInfo, settings: UiSettings): DeviceInfo | null {
  const devices = editDevices(capabilities);
  return devices.find((d) => d.id === settings.device_id) ?? devices[0] ?? null;
}

export function editMemoryBudget(capabilities: CapabilityInfo, device: DeviceInfo | null): number {
  if (!device) return 0;
  if (device.id === "mps") return capabilities.system_ram_total || 0;
  return (device.total_memory || 0) + 0.25 * GIB;
}

export function editModelFits(model: EditModel, capabilities: CapabilityInfo, device: DeviceInfo | null): boolean {
  if (!device) return false;
  const need = (device.id === "mps" ? model.min_unified_memory_gb : model.min_vram_gb) * GIB;
  return editMemoryBudget(capabilities, device) >= need;
}

export function editFit(model: EditModel, capabilities: CapabilityInfo, device: DeviceInfo | null): EditFit {
  if (!device || editMemoryBudget(capabilities, device) === 0) return "unknown";
  return editModelFits(model, capabilities, device) ? "runs" : "too_heavy";
}

export function editPeakEstimate(model: EditModel): number {
  const sum = (...roles: string[]) =>
    model.files.filter((f) => roles.includes(f.role)).reduce((total, f) => total + f.size_bytes, 0);
  return Math.max(sum("text_encoder", "vision"), sum("vae") + 1.5 * GIB + sum("diffusion")) * 1.1;
}

const totalSize = (model: EditModel) =>
  model.total_size_bytes || model.files.reduce((total, f) => total + f.size_bytes, 0);

export function defaultEditModel(
  models: EditModel[],
  capabilities: CapabilityInfo,
  device: DeviceInfo | null,
): EditModel | null {
  const fits = (m: EditModel) => editModelFits(m, capabilities, device);
  const lastOfFamily = (test: (m: EditModel) => boolean) => {
    for (const family of EDIT_FAMILIES) {
      const matching = models.filter((m) => m.family === family.id && test(m));
      const hit = matching[matching.length - 1];
      if (hit) return hit;
    }
    return null;
  };
  if (device?.id === "mps") {
    const limit = (capabilities.system_ram_total || 0) * 0.35;
    const hit = lastOfFamily((m) => m.quantization !== "Q2_K" && fits(m) && editPeakEstimate(m) <= limit);
    if (hit) return hit;
  }
  const hit = lastOfFamily(fits);
  if (hit) return hit;
  let smallest: EditModel | null = null;
  for (const m of models) if (!smallest || totalSize(m) < totalSize(smallest)) smallest = m;
  return smallest;
}

export function largestEditSize(capabilities: CapabilityInfo, device: DeviceInfo | null): number {
  const budget = editMemoryBudget(capabilities, device);
  const [low, high] = device?.id === "mps" ? [36, 48] : [12, 16];
  if (budget < low * GIB) return 512;
  if (budget < high * GIB) return 768;
  return 1024;
}

export function editOutputSize(width: number, height: number, size: number): [number, number] {
  const largest = Math.max(1, width, height);
  // Integer arithmetic first, so a side that lands exactly on a multiple of 32 is not lost.
  const side = (value: number) => {
    const scaled = size < largest ? (value * size) / largest : value;
    return Math.max(32, Math.floor(scaled / 32) * 32);
  };
  return [side(width), side(height)];
}

export function editQualityLabel(model: EditModel): string {
  const match = /^q(\d)/i.exec(model.quantization);
  const digit = match ? Number(match[1]) : 0;
  if (digit >= 8) return "Full detail";
  if (digit >= 5) return "High detail";
  if (digit === 4) return "Balanced";
  if (digit >= 1) return "Compact";
  return model.quantization;
}

export function editMemoryText(capabilities: CapabilityInfo, device: DeviceInfo | null): string {
  if (!device) return "No Apple Silicon or CUDA/ROCm GPU was detected";
  const r = Math.round(editMemoryBudget(capabilities, device) / GIB);
  return device.id === "mps" ? `this Mac has ${r} GB of unified memory` : `${device.name} has ${r} GB`;
}

export function editRuntimeBackend(device: DeviceInfo | null): string {
  return device?.id === "mps" ? "Metal" : "CUDA, ROCm or Vulkan";
}

export function editModelOf(snapshot: AppSnapshot, id: string): EditModel | null {
  return snapshot.edit.models.find((m) => m.model_id === id) ?? null;
}

/** The model ensureEditModel switches to, or null when the current one stays. */
export function editModelReplacement(snapshot: AppSnapshot, settings: UiSettings): EditModel | null {
  const { capabilities } = snapshot;
  const device = editDevice(capabilities, settings);
  const current = editModelOf(snapshot, settings.edit_model_id);
  const anyFits = snapshot.edit.models.some((m) => editModelFits(m, capabilities, device));
  if (current && (editModelFits(current, capabilities, device) || !anyFits)) return null;
  const fallback = defaultEditModel(snapshot.edit.models, capabilities, device);
  return fallback && fallback.model_id !== current?.model_id ? fallback : null;
}

export function editBlockedText(snapshot: AppSnapshot, settings: UiSettings, chosenRuntime: string): string {
  const { capabilities } = snapshot;
  const device = editDevice(capabilities, settings);
  if (!device) return "Editing needs Apple Silicon or a CUDA/ROCm GPU; none was detected.";
  if (!snapshot.engine?.features?.includes("image_edit")) return "This engine cannot edit yet. Update Brivane.";
  if (!chosenRuntime && !snapshot.edit.runtime_path) return "The editing runtime is missing from this build.";
  const model = editModelOf(snapshot, settings.edit_model_id);
  if (!model) return "Choose an editing model.";
  if (editFit(model, capabilities, device) === "too_heavy") {
    const need =
      device.id === "mps" ? `${model.min_unified_memory_gb} GB of unified memory` : `a GPU with ${model.min_vram_gb} GB`;
    const anyFits = snapshot.edit.models.some((m) => editModelFits(m, capabilities, device));
    return (
      `${model.name} needs ${need} and ${editMemoryText(capabilities, device)}. ` +
      (anyFits ? "Pick a smaller model under Change…." : "No listed model fits this computer yet.")
    );
  }
  return "";
}

export function editSize(snapshot: AppSnapshot, settings: UiSettings): number {
  const device = editDevice(snapshot.capabilities, settings);
  return Math.min(settings.edit_max_dimension, largestEditSize(snapshot.capabilities, device));
}

export function editSteps(settings: UiSettings, model: EditModel | null): number {
  if (settings.edit_steps) return settings.edit_steps;
  return model ? model.default_steps : 40;
}

/** A typed Steps value as stored: whole, 40 for 0 or nothing, held within 1..60. */
export function parseSteps(text: string): number {
  const value = Math.round(Number(text.trim() === "" ? NaN : text));
  if (!Number.isFinite(value) || value === 0) return 40;
  return Math.min(60, Math.max(1, value));
}

/** A typed Seed value as stored: whole, 0 for nothing, held within 0..2147483647. */
export function parseSeed(text: string): number {
  const value = Math.round(Number(text.trim() === "" ? NaN : text));
  if (!Number.isFinite(value)) return 0;
  return Math.min(2_147_483_647, Math.max(0, value));
}

export function editReady(
  snapshot: AppSnapshot,
  settings: UiSettings,
  page: { prompt: string; runtimePath: string; termsAccepted: boolean },
): boolean {
  if (editBlockedText(snapshot, settings, page.runtimePath)) return false;
  const model = editModelOf(snapshot, settings.edit_model_id);
  if (!model?.installed) return false;
  const prompt = page.prompt.trim();
  if (!prompt || page.prompt.length > PROMPT_LIMIT) return false;
  const device = editDevice(snapshot.capabilities, settings);
  if (settings.edit_max_dimension > largestEditSize(snapshot.capabilities, device)) return false;
  return !model.terms_acceptance_required || page.termsAccepted;
}
