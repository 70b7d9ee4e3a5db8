// Joins the launch requests and the native menu to the shell, the inspector and the regions
// that own the preview stage, the diagnostics dialogs and the update dialog.
import type { InspectorState } from "../inspector/inspector.svelte";
import { scopeText } from "../inspector/derive";
import type { ShellState } from "../shell/shell.svelte";
import { dialogShowing } from "../shell/dialogs.svelte";
import type { LaunchPage } from "./launch.svelte";
import type { ComparisonView, MenuTargets } from "./menu";

/** The menu's targets in the preview stage, the diagnostics dialogs and the update dialog. */
export interface RegionTargets {
  fitView(): void;
  actualSize(): void;
  setComparisonView(view: ComparisonView): void;
  setIntegrationStatus(status: unknown): void;
  benchmarkDevice(): string;
  setBenchmarkDevice(id: string): void;
  openUpdateDialog(): void;
}

/** Until a region is mounted its menu items do nothing beyond their modal. */
export const absentRegions: RegionTargets = {
  fitView() {},
  actualSize() {},
  setComparisonView() {},
  setIntegrationStatus() {},
  benchmarkDevice: () => "",
  setBenchmarkDevice() {},
  openUpdateDialog() {},
};

export function launchPage(shell: ShellState, inspector: InspectorState): LaunchPage {
  const api = shell.api;
  return {
    isDesktopShell: () => api.isDesktopShell(),
    takeLaunchIntents: () => api.takeLaunchIntents(),
    addMedia: (paths, replace) => api.addMedia(paths, replace),
    selectMedia: (id) => api.selectMedia(id),
    saveSettings: (settings) => api.saveSettings(settings),
    snapshot: () => shell.snapshot,
    selectedItem: () => shell.selectedItem,
    showPreview: () => (shell.compactView = "preview"),
    refreshState: () => shell.refreshState(),
    updateSettings: (change) => shell.updateSettings(change),
    showModal: (title, message) => shell.showModal(title, message),
    syncTaskToMedia: () => inspector.syncTaskToMedia(),
    applyQualityPreset: (quality) => inspector.applyQualityPreset(quality),
    applyRecipe: (recipe) => inspector.applyRecipe(recipe),
    startProcessing: (ids) => inspector.startProcessing(ids),
    startEditing: () => inspector.startEditing(),
    ffmpegNoticeOpen: () => inspector.ffmpegNotice !== null,
    startConditionsHold: () => {
      const view = inspector.view;
      return view.modelReady && view.hdrOk && view.faceOk && view.preOk;
    },
  };
}

export function menuTargets(shell: ShellState, inspector: InspectorState, regions: RegionTargets): MenuTargets {
  const api = shell.api;
  return {
    ...regions,
    dialogShowing: () => dialogShowing(),
    recipes: () => shell.snapshot.recipes,
    settingsLocked: () => shell.locked,
    applyRecipe: (recipe) => inspector.applyRecipe(recipe),
    addFiles: () => shell.addFiles(),
    addFolder: () => shell.addFolder(),
    openOutputDirectory: () => api.openOutputDirectory(),
    clearMedia: () => shell.mediaCleared(api.clearMedia()),
    refreshState: () => shell.refreshState(),
    canStartNow: () => inspector.view.canStartNow,
    canDownloadThenStart: () => inspector.view.canDownloadThenStart,
    scopeText: () => scopeText(shell.snapshot, inspector.view),
    addToQueueLabel: () => {
      const buttons = inspector.buttons;
      return buttons.kind === "queue" && buttons.showAdd && buttons.canAdd ? buttons.addLabel : "";
    },
    startProcessing: () => inspector.startProcessing(),
    downloadPlanThenStart: () => inspector.downloadPlanThenStart(),
    planDownloadRunning: () => inspector.planDownloadRunning,
    cancelPlanDownload: () => inspector.cancelPlanDownload(),
    cancelJobs: () => api.cancelJobs(),
    integrationStatus: () => api.integrationStatus(),
    applyQualityPreset: (quality) => inspector.applyQualityPreset(quality),
    refreshCapabilities: () => api.refreshCapabilities(),
    scheduleRefresh: () => shell.scheduleRefresh(),
    devices: () => shell.snapshot.capabilities.devices ?? [],
    openModelLibrary: (slot) => inspector.openModelLibrary(slot),
    showModal: (title, message, kind) => shell.showModal(title, message, kind),
  };
}
