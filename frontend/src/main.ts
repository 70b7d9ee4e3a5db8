// The composition root: builds every service once, mounts the shell, and turns anything that
// escapes into the failure card (before the interface is on screen) or the modal (after).
import "./first_script";
import { mount, unmount } from "svelte";
import "./styles/global.css";
import AppShell from "./components/shell/AppShell.svelte";
import { createDesktopApi } from "./lib/backend/api";
import type { Backend } from "./lib/backend/backend";
import { createDesktopBackend } from "./lib/backend/desktop";
import type { Transport } from "./lib/backend/webchannel";
import { LaunchState } from "./lib/app/launch.svelte";
import { onNativeMenuAction, type MenuTargets } from "./lib/app/menu";
import { absentRegions, launchPage, menuTargets } from "./lib/app/wiring";
import { ShellState } from "./lib/shell/shell.svelte";
import { InspectorState } from "./lib/inspector/inspector.svelte";
import { keepFocus } from "./lib/shell/focus";
import { PreviewState } from "./lib/preview/stage.svelte";
import { VideoPreparation } from "./lib/preview/video_preparation.svelte";
import { DiagnosticsState } from "./lib/diagnostics/diagnostics.svelte";
import { UpdateStore, type KeyValueStore } from "./lib/updates/updates.svelte";
import type { IntegrationStatus } from "./lib/records/records";

declare global {
  interface Window {
    qt?: { webChannelTransport: Transport };
  }
}

// "mounting" until the start-up's first snapshot is on screen: a fault before that leaves
// nothing the user could work with, so the failure card takes the page's place and the page
// stops ("failed"). From then on ("running") a fault that no action caught is reported in the
// modal and the interface stays.
let phase: "mounting" | "running" | "failed" = "mounting";

let desktop: Backend | null = null;
// The bridge is looked for at each call, and connected once. A failed page has none: nothing
// still under way behind the card can reach the back end.
function resolveBackend(): Backend | null {
  if (phase === "failed") return null;
  const transport = window.qt?.webChannelTransport;
  if (!transport) return null;
  desktop ??= createDesktopBackend(transport);
  return desktop;
}

const failureText = (failure: unknown) =>
  failure instanceof Error ? `${failure.name}: ${failure.message}` : String(failure);

let shell: ShellState | null = null;
let app: ReturnType<typeof mount> | null = null;

function showStartupFailure(failure: unknown) {
  if (phase === "failed") return;
  phase = "failed";
  // The page goes inert: its subscriptions (engine messages, menu items, launch requests,
  // drops) are undone, its timers stopped, and its components with their key handlers removed.
  shell?.teardown();
  if (app) {
    try {
      void unmount(app);
    } catch {
      // A component that cannot be taken down is replaced below all the same.
    }
    app = null;
  }
  // Read by the window test over the debugging protocol.
  document.documentElement.dataset.bridge = "failed";
  const target = document.getElementById("app");
  if (!target) return;
  const text = failureText(failure);
  const main = document.createElement("main");
  main.className = "startup-failure";
  const heading = document.createElement("h1");
  heading.textContent = "Brivane could not open";
  const paragraph = document.createElement("p");
  paragraph.textContent = "The interface failed before connecting to the local inference engine. No media was changed.";
  const pre = document.createElement("pre");
  pre.textContent = text;
  main.append(heading, paragraph, pre);
  target.replaceChildren(main);
}

/** Reports a fault that no action caught; answers whether the interface stays. */
function reportFault(failure: unknown): boolean {
  if (phase === "failed") return false;
  if (phase === "running" && shell) {
    shell.showModal("Something went wrong", failureText(failure));
    return true;
  }
  showStartupFailure(failure);
  return false;
}

const target = document.getElementById("app");
window.addEventListener("error", (event) => void reportFault(event.error ?? event.message));
window.addEventListener("unhandledrejection", (event) => {
  if (!reportFault(event.reason)) return;
  // Reported in the modal; the console keeps an error's stack.
  event.preventDefault();
  if (event.reason instanceof Error) console.error(event.reason);
});
if (!target) throw new Error("Brivane frontend mount point is missing");

const api = createDesktopApi(resolveBackend);
// The inspector and the launch requests answer the shell's hooks; they are made right after the
// shell, before anything can call them.
let inspector: InspectorState | null = null;
// The preview stage's state outlives the stage component, so the shell's engine messages and
// the menu's view actions always have somewhere to go.
const preview = new PreviewState(
  { isDesktopShell: () => api.isDesktopShell(), probePath: (path) => api.probePath(path) },
  () => {
    const item = shell?.selectedItem;
    return {
      kind: item?.kind ?? "",
      width: item?.width ?? 0,
      height: item?.height ?? 0,
      previewUrl: item?.preview_data_url ?? "",
      activeTileSize: shell?.snapshot.runtime.active_tile_size ?? 0,
    };
  },
);
let launch: LaunchState | null = null;
let menu: MenuTargets | null = null;
const video = new VideoPreparation(api, () => shell?.selectedItem?.id ?? "");
let storage: KeyValueStore | null = null;
try {
  storage = window.localStorage;
} catch {
  // Without storage the remembered choices last until the page reloads.
}
const updates = new UpdateStore(api, storage);
shell = new ShellState(api, {
  resetView: () => preview.resetView(),
  allowPreviewRetry: () => preview.allowPreviewRetry(),
  resetProgressivePreview: (jobId) => preview.progressive.reset(jobId ?? ""),
  queueProgressiveTile: (message, jobId) => preview.progressive.queueTile(message, jobId),
  queueVideoSource: (message, jobId) => preview.progressive.queueVideoSource(message, jobId),
  startUpdateWatch: () => updates.startUpdateWatch(),
  drainLaunchIntents: () => launch?.drainLaunchIntents(),
  tryAutoStart: () => launch?.tryAutoStart(),
  cancelAutoStart: () => launch?.cancelAutoStart(),
  disarmAutoStart: (ids) => launch?.disarm(ids) ?? (() => {}),
  interfaceShown: () => {
    if (phase === "mounting") phase = "running";
  },
  onNativeMenuAction: (id) => {
    if (menu) void onNativeMenuAction(id, menu);
  },
  syncTaskToMedia: () => inspector?.syncTaskToMedia(),
  ensureModelChoice: () => inspector?.ensureModelChoice(),
  offerFfmpegForProbeFailure: (data) => inspector?.offerFfmpegForProbeFailure(data),
});
inspector = new InspectorState(shell);
launch = new LaunchState(launchPage(shell, inspector), (intents) => {
  // Read by the window test over the debugging protocol.
  const seen = document.documentElement.dataset.launchRequests;
  const lines = intents.map((i) => `${i.files.join(", ")}${i.auto_start ? " (start)" : ""}`);
  document.documentElement.dataset.launchRequests = [...(seen ? [seen] : []), ...lines].join("\n");
});
const host = inspector;
const diagnostics = new DiagnosticsState(shell, () => host.cancelQueue());
const withShell = shell;
menu = menuTargets(shell, inspector, {
  ...absentRegions,
  fitView: () => preview.fitView(),
  actualSize: () => preview.actualSize(),
  setComparisonView: (view) => preview.setComparisonView(view),
  setIntegrationStatus: (status) => (withShell.integrationStatus = status as IntegrationStatus),
  benchmarkDevice: () => diagnostics.benchmarkDevice,
  setBenchmarkDevice: (id) => (diagnostics.benchmarkDevice = id),
  openUpdateDialog: () => updates.openDialog(),
});
keepFocus();
try {
  target.replaceChildren();
  app = mount(AppShell, { target, props: { shell, inspector, preview, video, diagnostics, updates } });
} catch (error) {
  showStartupFailure(error);
}
if (phase === "mounting" && shell) {
  const running = shell;
  void running.start().then(() => {
    // Read by the window test over the debugging protocol.
    if (phase === "failed") return;
    if (api.isDesktopShell() && !running.modal.title) {
      document.documentElement.dataset.bridge = `ok:${running.snapshot.app_version}`;
    } else if (running.modal.title) {
      document.documentElement.dataset.bridge = `error:${running.modal.message}`;
    }
  });
}
