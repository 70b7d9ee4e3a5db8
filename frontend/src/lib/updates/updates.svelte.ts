// The page's shared update state: the back end's update status as last answered or announced,
// whether the Software Update dialog is open, the last failed update action, and the two
// remembered choices (the version put off with "Later", the dismissed welcome card).
import type { DesktopApi } from "../backend/api";
import type { Unlisten } from "../backend/backend";
import {
  INITIAL_UPDATE_STATUS,
  asUpdateStatus,
  correctedStage,
  type DialogAction,
  type UpdateStatus,
} from "./update_status";

export const DISMISSED_KEY = "brivane.update.dismissed";
export const WELCOME_KEY = "brivane.welcome.seen";

/** The part of the webview's local storage used here; either call may throw. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

type UpdateApi = Pick<
  DesktopApi,
  | "isDesktopShell"
  | "updateStatus"
  | "checkUpdate"
  | "downloadUpdate"
  | "installUpdate"
  | "cancelUpdate"
  | "discardUpdate"
  | "recoverUpdateSettings"
  | "openStoreUpdates"
  | "listenForUpdates"
>;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function read(storage: KeyValueStore | null, key: string): string {
  try {
    return storage?.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function write(storage: KeyValueStore | null, key: string, value: string) {
  try {
    storage?.setItem(key, value);
  } catch {
    // Without storage the choice lasts until the page reloads.
  }
}

export class UpdateStore {
  updateState = $state.raw<UpdateStatus>({ ...INITIAL_UPDATE_STATUS });
  updateDialogOpen = $state(false);
  /** Counts the requests to open the dialog: one while it shows brings it over other dialogs. */
  dialogOpening = $state(0);
  updateError = $state("");
  dismissedVersion = $state("");
  welcomeSeen = $state(false);
  /** The dialog's chosen release channel. */
  channel = $state("beta");
  /** One of the dialog's actions is under way. */
  acting = $state(false);
  /** "Update Now" or "Restart to Update" was pressed while work was running. */
  private pendingInstall = false;

  constructor(
    private api: UpdateApi,
    private storage: KeyValueStore | null = null,
  ) {
    this.dismissedVersion = read(storage, DISMISSED_KEY);
    this.welcomeSeen = read(storage, WELCOME_KEY) === "1";
  }

  private store(value: unknown) {
    this.updateState = asUpdateStatus(value, this.updateState);
  }

  async refreshUpdateState(): Promise<UpdateStatus> {
    this.store(await this.api.updateStatus());
    return this.updateState;
  }

  /** Follows the back end's update state; checks once at start when updates are set up. */
  async startUpdateWatch(): Promise<Unlisten> {
    if (!this.api.isDesktopShell()) return () => {};
    let unlisten: Unlisten = () => {};
    try {
      unlisten = await this.api.listenForUpdates((status) => this.store(status));
    } catch {
      // Without the event the state still follows the answers below.
    }
    try {
      const status = await this.refreshUpdateState();
      if (status.configured && !status.managed_by_store && status.stage === "idle") {
        this.store(await this.api.checkUpdate(status.channel));
      }
    } catch {
      // A build whose updates are refused or not set up shows no notice.
    }
    return unlisten;
  }

  /** Downloads an available update, then installs a downloaded one unless work is running. */
  async runUpdate(processing: boolean) {
    this.updateError = "";
    try {
      let status = this.updateState;
      if (status.stage === "available") {
        await this.api.downloadUpdate();
        status = await this.refreshUpdateState();
      }
      if (status.stage === "downloaded" && !processing && !status.settings_recovery) {
        await this.api.installUpdate();
      }
    } catch (error) {
      this.updateError = errorText(error);
      try {
        await this.refreshUpdateState();
      } catch {
        // The error above is what the user needs to see.
      }
    }
  }

  /** The notice's "Update Now" and "Restart to Update". */
  async pressUpdate(processing: boolean) {
    this.pendingInstall = processing;
    await this.runUpdate(processing);
  }

  /** Installs an update put off by running work once the work is done. */
  resumePendingInstall(processing: boolean) {
    const status = this.updateState;
    if (!this.pendingInstall || status.stage !== "downloaded" || processing || status.settings_recovery) return;
    this.pendingInstall = false;
    void this.runUpdate(false);
  }

  later(version: string) {
    this.dismissedVersion = version;
    write(this.storage, DISMISSED_KEY, version);
  }

  dismissWelcome() {
    this.welcomeSeen = true;
    write(this.storage, WELCOME_KEY, "1");
  }

  openDialog() {
    this.updateDialogOpen = true;
    this.dialogOpening++;
  }

  closeDialog() {
    this.updateDialogOpen = false;
  }

  /** The dialog's start: the current state, its channel, and the event for as long as it lives. */
  async attachDialog(): Promise<Unlisten> {
    try {
      const status = await this.refreshUpdateState();
      this.channel = status.channel || "beta";
    } catch {
      // Ignored: the dialog shows the state it has.
    }
    try {
      return await this.api.listenForUpdates((status) => this.store(status));
    } catch {
      return () => {};
    }
  }

  /** One dialog action at a time; a failure shows its text and corrects the shown stage. */
  async act(action: DialogAction) {
    if (this.acting) return;
    this.acting = true;
    this.updateError = "";
    try {
      await this.command(action);
      this.store(await this.api.updateStatus());
    } catch (error) {
      this.updateError = errorText(error);
      const stage = correctedStage(this.updateState.stage);
      if (stage !== this.updateState.stage) this.updateState = { ...this.updateState, stage };
    } finally {
      this.acting = false;
    }
  }

  private command(action: DialogAction): Promise<unknown> {
    switch (action) {
      case "checkUpdate":
        return this.api.checkUpdate(this.channel);
      case "downloadUpdate":
        return this.api.downloadUpdate();
      case "installUpdate":
        return this.api.installUpdate();
      case "discardUpdate":
        return this.api.discardUpdate();
      case "openStoreUpdates":
        return this.api.openStoreUpdates();
      case "cancelUpdate":
        return this.api.cancelUpdate();
      case "recoverUpdateSettings":
        return this.api.recoverUpdateSettings();
    }
  }

  /** A new channel drops whatever was found or fetched on the old one. */
  async chooseChannel(channel: string) {
    this.channel = channel;
    await this.act("discardUpdate");
  }

  /** "Cancel download" is not one of the guarded actions: it must work while a download runs. */
  async cancelDownload() {
    try {
      await this.api.cancelUpdate();
    } catch (error) {
      this.updateError = errorText(error);
    }
  }
}
