import { describe, expect, it } from "vitest";
import { device } from "../inspector/test_fixture";
import type { DeviceInfo, Recipe } from "../records/records";
import { PERFORMANCE_MESSAGE, defaultBenchmarkDevice, onNativeMenuAction, type MenuTargets } from "./menu";

interface State {
  dialogShowing: boolean;
  addToQueueLabel: string;
  scope: string;
  locked: boolean;
  canStartNow: boolean;
  canDownloadThenStart: boolean;
  planDownloadRunning: boolean;
  benchmarkDevice: string;
  devices: DeviceInfo[];
  refuse: string;
}

/** Targets that record each call by name with its arguments; `refuse` names one that rejects. */
function recorder(extra: Partial<State> = {}) {
  const state: State = {
    dialogShowing: false,
    addToQueueLabel: "",
    scope: "Preparing preview… Wait for “a.png” before starting.",
    locked: false,
    canStartNow: false,
    canDownloadThenStart: false,
    planDownloadRunning: false,
    benchmarkDevice: "",
    devices: [device("cpu", 0)],
    refuse: "",
    ...extra,
  };
  const calls: unknown[][] = [];
  const recipe = { id: "r-7", name: "Night" } as Recipe;
  const record =
    (name: string, answer: unknown = undefined) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      if (state.refuse === name) return Promise.reject(`${name} refused`);
      return answer;
    };
  const targets: MenuTargets = {
    dialogShowing: () => state.dialogShowing,
    recipes: () => [recipe],
    settingsLocked: () => state.locked,
    applyRecipe: record("applyRecipe") as MenuTargets["applyRecipe"],
    addFiles: record("addFiles", Promise.resolve()) as MenuTargets["addFiles"],
    addFolder: record("addFolder", Promise.resolve()) as MenuTargets["addFolder"],
    openOutputDirectory: record("openOutputDirectory", Promise.resolve(null)) as MenuTargets["openOutputDirectory"],
    clearMedia: record("clearMedia", Promise.resolve(null)) as MenuTargets["clearMedia"],
    refreshState: record("refreshState", Promise.resolve()) as MenuTargets["refreshState"],
    canStartNow: () => state.canStartNow,
    canDownloadThenStart: () => state.canDownloadThenStart,
    scopeText: () => state.scope,
    addToQueueLabel: () => state.addToQueueLabel,
    startProcessing: record("startProcessing", Promise.resolve()) as MenuTargets["startProcessing"],
    downloadPlanThenStart: record("downloadPlanThenStart", Promise.resolve()) as MenuTargets["downloadPlanThenStart"],
    planDownloadRunning: () => state.planDownloadRunning,
    cancelPlanDownload: record("cancelPlanDownload", Promise.resolve()) as MenuTargets["cancelPlanDownload"],
    cancelJobs: record("cancelJobs", Promise.resolve(null)) as MenuTargets["cancelJobs"],
    integrationStatus: record("integrationStatus", Promise.resolve({ installed: false, summary: "Optional file-manager actions are not installed." })) as MenuTargets["integrationStatus"],
    setIntegrationStatus: record("setIntegrationStatus") as MenuTargets["setIntegrationStatus"],
    applyQualityPreset: record("applyQualityPreset") as MenuTargets["applyQualityPreset"],
    fitView: record("fitView") as MenuTargets["fitView"],
    actualSize: record("actualSize") as MenuTargets["actualSize"],
    setComparisonView: record("setComparisonView") as MenuTargets["setComparisonView"],
    refreshCapabilities: record("refreshCapabilities", Promise.resolve(null)) as MenuTargets["refreshCapabilities"],
    scheduleRefresh: record("scheduleRefresh") as MenuTargets["scheduleRefresh"],
    devices: () => state.devices,
    benchmarkDevice: () => state.benchmarkDevice,
    setBenchmarkDevice: record("setBenchmarkDevice") as MenuTargets["setBenchmarkDevice"],
    openModelLibrary: record("openModelLibrary") as MenuTargets["openModelLibrary"],
    openUpdateDialog: record("openUpdateDialog") as MenuTargets["openUpdateDialog"],
    showModal: record("showModal") as MenuTargets["showModal"],
  };
  return { targets, calls, recipe };
}

const integrations = { installed: false, summary: "Optional file-manager actions are not installed." };

describe("the native menu's items", () => {
  it.each<[string, Partial<State>, unknown[][]]>([
    ["preset.recipe.r-7", {}, [["applyRecipe", { id: "r-7", name: "Night" }]]],
    ["preset.recipe.r-8", {}, []],
    ["file.add-media", {}, [["addFiles"]]],
    ["file.add-folder", {}, [["addFolder"]]],
    ["file.open-output", {}, [["openOutputDirectory"]]],
    ["file.clear", {}, [["clearMedia"], ["refreshState"]]],
    ["file.start", { canStartNow: true, canDownloadThenStart: true }, [["startProcessing"]]],
    ["file.start", { canDownloadThenStart: true }, [["downloadPlanThenStart"]]],
    ["file.start", {}, [["showModal", "Cannot start yet", "Preparing preview… Wait for “a.png” before starting."]]],
    // A queue runs: the message says how to add to it.
    [
      "file.start",
      { addToQueueLabel: "Add selected to queue", scope: "Single processes only “b.png”." },
      [["showModal", "Cannot start yet", "Single processes only “b.png”. A queue is running; add to it with “Add selected to queue”."]],
    ],
    ["file.cancel", { planDownloadRunning: true }, [["cancelPlanDownload"]]],
    ["file.cancel", {}, [["cancelJobs"]]],
    [
      "file.integrations",
      {},
      [["integrationStatus"], ["setIntegrationStatus", integrations], ["showModal", "System Integrations", integrations.summary, "integrations"]],
    ],
    ["preset.quick", {}, [["applyQualityPreset", "quick"]]],
    ["preset.best", {}, [["applyQualityPreset", "best"]]],
    // While a job runs the settings are locked: a recipe or preset from the menu says so.
    ["preset.recipe.r-7", { locked: true }, [["showModal", "Settings are locked", "Finish or cancel the current queue before applying “Night”."]]],
    ["preset.recipe.r-8", { locked: true }, []],
    ["preset.quick", { locked: true }, [["showModal", "Settings are locked", "Finish or cancel the current queue before applying Quick."]]],
    ["preset.best", { locked: true }, [["showModal", "Settings are locked", "Finish or cancel the current queue before applying Best."]]],
    ["file.cancel", { locked: true }, [["cancelJobs"]]],
    ["view.fit", {}, [["fitView"]]],
    ["view.actual", {}, [["actualSize"]]],
    ["view.compare-original", {}, [["setComparisonView", "original"]]],
    ["view.compare-split", {}, [["setComparisonView", "split"]]],
    ["view.compare-enhanced", {}, [["setComparisonView", "enhanced"]]],
    ["view.refresh-hardware", {}, [["refreshCapabilities"], ["scheduleRefresh"]]],
    [
      "view.performance",
      { devices: [device("cpu", 0), device("cuda:0", 8), device("cuda:1", 8)] },
      [["setBenchmarkDevice", "cuda:0"], ["showModal", "Performance & Diagnostics", PERFORMANCE_MESSAGE, "performance"]],
    ],
    ["view.performance", { benchmarkDevice: "cuda:1" }, [["showModal", "Performance & Diagnostics", PERFORMANCE_MESSAGE, "performance"]]],
    ["view.models", {}, [["openModelLibrary", "browse"]]],
    ["app.updates", {}, [["openUpdateDialog"]]],
    ["help.guide", {}, []],
    ["preset.recipe.", {}, []],
  ])("%s with %o calls %j", async (id, state, expected) => {
    const { targets, calls } = recorder(state);
    await onNativeMenuAction(id, targets);
    expect(calls).toEqual(expected);
  });

  // The window beneath a dialog takes no presses, and its keyboard commands that change the
  // media or the next start, or start work, do nothing; the others still act.
  it.each<[string, Partial<State>, unknown[][]]>([
    ["file.add-media", {}, []],
    ["file.add-folder", {}, []],
    ["file.clear", {}, []],
    ["file.start", { canStartNow: true }, []],
    ["file.start", {}, []],
    ["preset.quick", {}, []],
    ["preset.best", {}, []],
    ["preset.recipe.r-7", {}, []],
    ["file.cancel", {}, [["cancelJobs"]]],
    ["file.open-output", {}, [["openOutputDirectory"]]],
    ["view.fit", {}, [["fitView"]]],
    ["view.models", {}, [["openModelLibrary", "browse"]]],
    ["app.updates", {}, [["openUpdateDialog"]]],
    ["view.performance", { benchmarkDevice: "cpu" }, [["showModal", "Performance & Diagnostics", PERFORMANCE_MESSAGE, "performance"]]],
    [
      "file.integrations",
      {},
      [["integrationStatus"], ["setIntegrationStatus", integrations], ["showModal", "System Integrations", integrations.summary, "integrations"]],
    ],
  ])("with a dialog showing, %s with %o calls %j", async (id, state, expected) => {
    const { targets, calls } = recorder({ ...state, dialogShowing: true });
    await onNativeMenuAction(id, targets);
    expect(calls).toEqual(expected);
  });

  it.each([
    ["file.clear", "clearMedia"],
    ["file.integrations", "integrationStatus"],
    ["view.refresh-hardware", "refreshCapabilities"],
    ["file.cancel", "cancelJobs"],
  ])("a refusal during %s shows “Native action failed” and stops there", async (id, refused) => {
    const { targets, calls } = recorder({ refuse: refused });
    await onNativeMenuAction(id, targets);
    expect(calls).toEqual([[refused], ["showModal", "Native action failed", `${refused} refused`]]);
  });

  it.each<[string[], string]>([
    [["cpu"], "cpu"],
    [[], "cpu"],
    [["cpu", "mps"], "mps"],
    [["directml:0", "cpu", "cuda:0"], "directml:0"],
  ])("the benchmark device among %j is %s", (ids, expected) => {
    expect(defaultBenchmarkDevice(ids.map((id) => device(id, 0)))).toBe(expected);
  });
});
