// What the update notice, the Software Update dialog and the welcome card show for one update
// state. Pure: the stores and the views call these with the state they hold.

export type UpdateStage =
  | "idle"
  | "checking"
  | "current"
  | "available"
  | "downloading"
  | "downloaded"
  | "installing"
  | "error"
  | "store";

export interface UpdateStatus {
  configured: boolean;
  managed_by_store: boolean;
  channel: string;
  target: string;
  stage: UpdateStage | string;
  version: string;
  notes: string;
  size: number;
  downloaded: number;
  message: string;
  settings_recovery: boolean;
}

export const INITIAL_UPDATE_STATUS: Readonly<UpdateStatus> = Object.freeze({
  configured: false,
  managed_by_store: false,
  channel: "beta",
  target: "",
  stage: "idle",
  version: "",
  notes: "",
  size: 0,
  downloaded: 0,
  message: "",
  settings_recovery: false,
});

const MIB = 1_048_576;

export function percentDone(status: Pick<UpdateStatus, "size" | "downloaded">): number {
  if (!(status.size > 0)) return 0;
  return Math.min(100, Math.round((status.downloaded / status.size) * 100));
}

export type NoticeButton = "later" | "update-now" | "details" | "restart";

export interface NoticeView {
  stage: "available" | "downloading" | "downloaded" | "installing";
  first: string;
  /** The second line's text; absent while downloading, which shows a bar instead. */
  second?: string;
  percent: number;
  buttons: NoticeButton[];
}

/** The notice for a state, or null while it is hidden. */
export function noticeView(status: UpdateStatus, processing: boolean, dismissed: string): NoticeView | null {
  if (status.managed_by_store) return null;
  const version = status.version;
  const percent = percentDone(status);
  switch (status.stage) {
    case "available": {
      if (version === dismissed) return null;
      const size = status.size > 0 ? `${(status.size / MIB).toFixed(0)} MB · ` : "";
      return {
        stage: "available",
        first: `Brivane ${version} is available`,
        second: `${size}Settings, recipes and models are kept.`,
        percent,
        buttons: ["later", "update-now"],
      };
    }
    case "downloading":
      return { stage: "downloading", first: `Downloading Brivane ${version}…`, percent, buttons: [] };
    case "installing":
      return {
        stage: "installing",
        first: `Installing Brivane ${version}…`,
        second: "Brivane restarts when it is done.",
        percent,
        buttons: [],
      };
    case "downloaded":
      return {
        stage: "downloaded",
        first: `Brivane ${version} is ready to install`,
        second: processing
          ? "It installs as soon as the current queue finishes."
          : "Brivane restarts to finish the update.",
        percent,
        buttons: ["details", "restart"],
      };
    default:
      return null;
  }
}

/** "Restart to Update" waits for the queue and for a settings recovery. */
export function restartDisabled(status: UpdateStatus, processing: boolean): boolean {
  return processing || status.settings_recovery;
}

/** The dialog's size text: MB with one decimal, empty for an unknown size. */
export function sizeText(size: number): string {
  return size > 0 ? `${(size / MIB).toFixed(1)} MB` : "";
}

export function downloadedText(downloaded: number): string {
  return `${(downloaded / MIB).toFixed(1)} MB downloaded`;
}

/**
 * The stage the dialog shows after one of its actions failed: an install that did not start
 * leaves the download in place, and a check that failed is no longer running.
 */
export function correctedStage(stage: string): string {
  if (stage === "installing") return "downloaded";
  if (stage === "checking") return "idle";
  return stage;
}

export type DialogAction =
  | "openStoreUpdates"
  | "cancelUpdate"
  | "discardUpdate"
  | "installUpdate"
  | "downloadUpdate"
  | "checkUpdate"
  | "recoverUpdateSettings";

export interface DialogButton {
  label: string;
  action: DialogAction;
  primary: boolean;
  disabled: boolean;
}

export interface DialogFlags {
  processing: boolean;
  /** One of the dialog's own actions is under way. */
  acting: boolean;
}

/** Working: an action is under way or the back end is busy with the update. */
export function dialogWorking(status: UpdateStatus, acting: boolean): boolean {
  return acting || status.stage === "checking" || status.stage === "downloading" || status.stage === "installing";
}

/** The dialog's buttons before "Close", first matching condition wins. */
export function dialogButtons(status: UpdateStatus, { processing, acting }: DialogFlags): DialogButton[] {
  const working = dialogWorking(status, acting);
  if (status.managed_by_store) {
    return [
      {
        label: "Open Microsoft Store updates",
        action: "openStoreUpdates",
        primary: true,
        disabled: processing || acting,
      },
    ];
  }
  switch (status.stage) {
    case "downloading":
      return [{ label: "Cancel download", action: "cancelUpdate", primary: false, disabled: false }];
    case "downloaded":
      return [
        { label: "Discard download", action: "discardUpdate", primary: false, disabled: working },
        {
          label: "Install and restart",
          action: "installUpdate",
          primary: true,
          disabled: processing || working || status.settings_recovery,
        },
      ];
    case "available": {
      const size = sizeText(status.size);
      return [
        {
          label: size ? `Download update · ${size}` : "Download update",
          action: "downloadUpdate",
          primary: true,
          disabled: working,
        },
      ];
    }
    default:
      return [
        {
          label: acting ? "Checking…" : "Check for updates",
          action: "checkUpdate",
          primary: true,
          disabled: !status.configured || working,
        },
      ];
  }
}

/** The welcome card's update sentence; empty when updates are not set up or the Store updates. */
export function welcomeUpdateText(status: UpdateStatus, anonymousUpdateCount: boolean): string {
  if (!status.configured || status.managed_by_store) return "";
  return anonymousUpdateCount
    ? "At launch Brivane checks for updates and sends an anonymous count: app version, platform and channel, with no files, names or identifiers. You can turn it off under Check for Updates in the Help menu."
    : "The anonymous update-check count is off.";
}

/** Reads an answer as an update state; anything that is not an object keeps the current one. */
export function asUpdateStatus(value: unknown, current: UpdateStatus): UpdateStatus {
  if (!value || typeof value !== "object" || Array.isArray(value)) return current;
  return { ...INITIAL_UPDATE_STATUS, ...(value as Partial<UpdateStatus>) };
}
