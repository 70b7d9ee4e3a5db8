// `DesktopApi`: every command, dialog, drop and event the page uses, one small function each.
// The rest of the page calls these and never the bridge. No function catches a refusal: it
// reaches the caller, which reports it. Outside the desktop window some functions answer from
// the preview snapshot or with empty results, as noted on each.
import type { Backend, DialogAnswer, Unlisten } from "./backend";
import { previewSnapshot } from "./preview";
import type { AppSnapshot, LaunchIntent, PlaybackInfo, WorkerEnvelope } from "../records/records";

export const MEDIA_EXTENSIONS = [
  // images
  "png", "jpg", "jpeg", "webp", "bmp", "tif", "tiff", "gif", "avif", "jp2", "j2k", "heic", "heif", "hif", "jxl",
  "dng", "cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "srw", "3fr", "iiq", "erf",
  "rwl", "mrw", "mef", "mos", "dcr", "kdc",
  // videos
  "mp4", "mov", "m4v", "avi", "mkv", "webm", "mpg", "mpeg", "mpe", "vob", "ts", "mts", "m2ts", "wmv", "asf", "flv",
  "f4v", "3gp", "3g2", "ogv", "divx",
];

export const DROP_EVENT = "webview-drag-drop";

/** The asset-scheme URL under which the window serves a local file the back end allowed. */
export function assetUrl(path: string): string {
  return "asset://localhost/" + encodeURIComponent(path);
}

export interface FolderChoice {
  paths: string[];
  outputDirectory: string;
}

export interface VideoPlayback {
  playback_note: string;
  original_url: string;
  enhanced_url: string;
}

const nothing: Unlisten = () => {};

const single = (answer: DialogAnswer): string | null => (typeof answer === "string" ? answer : null);

export function createDesktopApi(resolveBackend: () => Backend | null) {
  const isDesktopShell = () => resolveBackend() !== null;
  const bridge = (): Backend => {
    const backend = resolveBackend();
    if (!backend) throw "The desktop bridge is not available.";
    return backend;
  };
  // Rejects (never throws) when the bridge is missing, as a bridge call would.
  const call = async <T = null>(name: string, args: Record<string, unknown> = {}): Promise<T> =>
    bridge().invoke<T>(name, args);
  const outside = async <T>(value: T, name: string, args: Record<string, unknown> = {}): Promise<T> =>
    isDesktopShell() ? bridge().invoke<T>(name, args) : value;
  const subscribe = async <T>(event: string, handler: (payload: T) => void): Promise<Unlisten> =>
    isDesktopShell() ? bridge().listen<T>(event, handler) : nothing;
  const subscribeOrReject = async <T>(event: string, handler: (payload: T) => void): Promise<Unlisten> =>
    bridge().listen<T>(event, handler);
  const open = async (options: Omit<Parameters<Backend["dialog"]>[0], "kind">) =>
    bridge().dialog({ kind: "open", ...options });

  // The native side runs commands side by side, so two saves sent back to back could be stored
  // in either order; each waits for the one before it, so the settings sent last are kept.
  let settingsSaved: Promise<unknown> = Promise.resolve();
  // Counted so a snapshot read while a save was on its way can be told apart.
  let savesInFlight = 0;
  let saveEvents = 0;
  const saveSettings = (settings: unknown) => {
    savesInFlight++;
    saveEvents++;
    const save = settingsSaved.then(() => call("save_settings", { settings }));
    settingsSaved = save.catch(() => {}).finally(() => {
      savesInFlight--;
      saveEvents++;
    });
    return save;
  };

  const afterSaves = <T>(name: string, args: Record<string, unknown>) =>
    settingsSaved.then(() => call<T>(name, args));

  return {
    isDesktopShell,

    // Snapshot and launch
    bootstrap: () => outside<AppSnapshot>(previewSnapshot(), "bootstrap"),
    refreshSnapshot: () => outside<AppSnapshot>(previewSnapshot(), "get_snapshot"),
    takeLaunchIntents: () => call<LaunchIntent[]>("take_launch_intents"),

    // Media and processing
    addMedia: (paths: string[], replace: boolean) => call("add_media", { paths, replace }),
    selectMedia: (id: string) => call("select_media", { id }),
    removeMedia: (id: string) => call("remove_media", { id }),
    clearMedia: () => call("clear_media"),
    probePath: (path: string) => call("probe_path", { path }),
    // A start waits for the settings saves before it: the back end refuses settings once a queue
    // runs, and keeps what the work was started with.
    startJobs: (input: unknown) => afterSaves("start_jobs", { input }),
    startEdit: (input: unknown) => afterSaves("start_edit", { input }),
    cancelJobs: () => call("cancel_jobs"),
    saveSettings,
    /** Whether a settings save is on its way, and a count that changes with every save's start and end. */
    settingsSaves: () => ({ inFlight: savesInFlight > 0, events: saveEvents }),
    saveRecipe: (recipe: unknown) => call("save_recipe", { recipe }),
    deleteRecipe: (id: string) => call("delete_recipe", { id }),
    refreshCapabilities: () => call("refresh_capabilities"),

    // Outputs and comparison
    openResult: (path: string) => call("open_result", { path }),
    revealResult: (path: string) => call("reveal_result", { path }),
    openOutputDirectory: () => call("open_output_directory"),
    requestImageComparison: (mediaId: string) => call("request_image_comparison", { mediaId }),
    prepareVideoComparison: async (mediaId: string, requestId: string, forceCompatible = false) => {
      const info = await call<PlaybackInfo>("prepare_video_comparison", { mediaId, requestId, forceCompatible });
      return {
        playback_note: info.playback_note,
        original_url: info.original_url ?? assetUrl(info.original_path),
        enhanced_url: info.enhanced_url ?? (info.enhanced_path ? assetUrl(info.enhanced_path) : ""),
      } satisfies VideoPlayback;
    },
    cancelVideoComparison: (requestId: string) => call("cancel_video_comparison", { requestId }),

    // Models
    downloadModel: (modelId: string, acceptedTerms: boolean) => call("download_model", { modelId, acceptedTerms }),
    cancelDownload: (modelId: string) => call("cancel_download", { modelId }),
    importCatalogModel: (modelId: string, sourcePath: string, acceptedTerms: boolean) =>
      call("import_catalog_model", { modelId, sourcePath, acceptedTerms }),
    removeModel: (modelId: string) => call("remove_model", { modelId }),
    openModelLicense: async (modelId: string) => {
      if (isDesktopShell()) await call("open_model_license", { modelId });
    },
    openModelSource: async (modelId: string) => {
      if (isDesktopShell()) await call("open_model_license", { modelId, source: true });
    },
    openEditLink: (modelId: string, link: "source" | "license") => call("open_edit_link", { modelId, link }),

    // FFmpeg, help, diagnostics, integrations, benchmark
    detectExternalFFmpeg: () => outside<string[]>([], "detect_external_ffmpeg"),
    ffmpegInstallHint: () => outside<unknown>(null, "ffmpeg_install_hint"),
    openTerminalWithInstallCommand: async (command: string) => {
      if (isDesktopShell()) await call("open_terminal_with_install_command", { command });
    },
    openFfmpegDownloadPage: async () => {
      if (isDesktopShell()) await call("open_ffmpeg_download_page");
    },
    openUserGuide: async () => {
      if (isDesktopShell()) await call("open_user_guide");
    },
    diagnosticSummary: () => call<string>("diagnostic_summary"),
    integrationStatus: () => call<unknown>("integration_status"),
    installIntegrations: () => call<unknown>("install_integrations"),
    uninstallIntegrations: () => call<unknown>("uninstall_integrations"),
    startBenchmark: (device: string) => call("start_benchmark", { input: { device } }),

    // Updates
    updateStatus: () => call<unknown>("update_status"),
    checkUpdate: (channel: string) => call<unknown>("check_update", { channel }),
    downloadUpdate: () => call<unknown>("download_update"),
    installUpdate: () => call<unknown>("install_update"),
    cancelUpdate: () => call("cancel_update"),
    discardUpdate: () => call("discard_update"),
    recoverUpdateSettings: () => call("recover_update_settings"),
    openStoreUpdates: () => call("open_store_updates"),

    // File dialogs
    chooseMediaFiles: async (): Promise<string[]> => {
      if (!isDesktopShell()) return [];
      const answer = await open({
        multiple: true,
        directory: false,
        filters: [{ name: "Images and video", extensions: MEDIA_EXTENSIONS }],
      });
      if (answer === null) return [];
      return typeof answer === "string" ? [answer] : answer;
    },
    chooseMediaFolder: async (): Promise<FolderChoice | null> => {
      if (!isDesktopShell()) return null;
      const folder = single(await open({ multiple: false, directory: true }));
      if (folder === null) return null;
      const paths = await call<string[]>("scan_media_folder", { path: folder });
      const outputDirectory = await bridge().joinPath([folder, "Brivane Results"]);
      return { paths, outputDirectory };
    },
    chooseOutputDirectory: async (current: string): Promise<string | null> => {
      if (!isDesktopShell()) return null;
      return single(await open({ multiple: false, directory: true, ...(current ? { defaultPath: current } : {}) }));
    },
    chooseCustomModel: async (): Promise<string | null> => {
      if (!isDesktopShell()) return null;
      return single(
        await open({
          multiple: false,
          directory: false,
          filters: [{ name: "Model checkpoints", extensions: ["safetensors", "pth", "pt", "ckpt"] }],
        }),
      );
    },
    chooseEditRuntime: async (): Promise<string | null> => {
      if (!isDesktopShell()) return null;
      return single(
        await open({ multiple: false, directory: false, title: "Choose the sd-cli image editing runtime" }),
      );
    },
    chooseExternalFFmpeg: async (current: string): Promise<string | null> => {
      if (!isDesktopShell()) return null;
      return single(
        await open({
          multiple: false,
          directory: false,
          title: "Select the FFmpeg program installed on this computer",
          ...(current ? { defaultPath: current } : {}),
        }),
      );
    },
    exportBenchmark: async (): Promise<boolean> => {
      if (!isDesktopShell()) return false;
      const answer = await bridge().dialog({
        kind: "save",
        multiple: false,
        directory: false,
        defaultPath: "brivane-benchmark-v1.json",
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      const destination = single(answer);
      if (destination === null) return false;
      await call("export_benchmark", { destination });
      return true;
    },

    // Events
    listenForWorker: (handler: (envelope: WorkerEnvelope) => void) => subscribe("worker-message", handler),
    listenForStateChange: (handler: (event: unknown) => void) => subscribe("state-changed", handler),
    listenForNativeMenu: (handler: (itemId: string) => void) => subscribe("native-menu-action", handler),
    listenForLaunchIntent: (handler: (event: unknown) => void) => subscribe("launch-intent-available", handler),
    listenForUpdates: (handler: (status: unknown) => void) => subscribeOrReject("update-status", handler),
    listenVideoComparisonProgress: (handler: (progress: unknown) => void) =>
      subscribeOrReject("video-comparison-progress", handler),
    listenForFileDrops: (hover: (on: boolean) => void, drop: (paths: string[]) => void) =>
      subscribe<{ type?: string; paths?: string[] }>(DROP_EVENT, (payload) => {
        switch (payload?.type) {
          case "enter":
          case "over":
            hover(true);
            break;
          case "leave":
            hover(false);
            break;
          case "drop": {
            hover(false);
            const paths = Array.isArray(payload.paths) ? payload.paths : [];
            if (paths.length > 0) drop(paths);
            break;
          }
        }
      }),

    // The window's drag regions
    startDragging: () => resolveBackend()?.startDragging(),
    toggleMaximize: () => resolveBackend()?.toggleMaximize(),
  };
}

export type DesktopApi = ReturnType<typeof createDesktopApi>;
