import { describe, expect, it } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { INITIAL_UPDATE_STATUS, type UpdateStatus } from "./update_status";
import { DISMISSED_KEY, UpdateStore, WELCOME_KEY, type KeyValueStore } from "./updates.svelte";

const status = (change: Partial<UpdateStatus> = {}): UpdateStatus => ({
  ...INITIAL_UPDATE_STATUS,
  configured: true,
  version: "1.2.0",
  size: 100,
  ...change,
});

class MemoryStorage implements KeyValueStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

const broken: KeyValueStore = {
  getItem: () => {
    throw new Error("storage disabled");
  },
  setItem: () => {
    throw new Error("storage disabled");
  },
};

function setup(commands: ConstructorParameters<typeof FakeBackend>[0] = {}, storage: KeyValueStore | null = null) {
  const backend = new FakeBackend(commands);
  const store = new UpdateStore(createDesktopApi(() => backend), storage);
  const names = () => backend.calls.map((c) => c.name);
  return { backend, store, names };
}

describe("the update watch", () => {
  it("with the update commands refused shows nothing and checks nothing", async () => {
    const { backend, store, names } = setup();
    const undo = await store.startUpdateWatch();
    expect(store.updateState).toEqual(INITIAL_UPDATE_STATUS);
    expect(names()).toEqual(["update_status"]);
    // The event is still followed, and undone with the watch.
    backend.emit("update-status", status({ stage: "available" }));
    expect(store.updateState.stage).toBe("available");
    undo();
    expect(backend.listenerCount("update-status")).toBe(0);
  });

  it.each([
    ["configured and idle", status({ channel: "stable" }), ["update_status", "check_update"]],
    ["not configured", status({ configured: false }), ["update_status"]],
    ["Store-managed", status({ managed_by_store: true }), ["update_status"]],
    ["already holding a download", status({ stage: "downloaded" }), ["update_status"]],
  ])("%s: checks only when configured, not Store-managed and idle", async (_name, answer, expected) => {
    const { store, names, backend } = setup({
      update_status: () => answer,
      check_update: () => ({ ...answer, stage: "current" }),
    });
    await store.startUpdateWatch();
    expect(names()).toEqual(expected);
    if (expected.includes("check_update")) {
      expect(backend.calls[1].args).toEqual({ channel: "stable" });
      expect(store.updateState.stage).toBe("current");
    }
  });

  it("a refused check keeps the status read before it", async () => {
    const { store } = setup({ update_status: () => status(), check_update: () => Promise.reject("feed unreachable") });
    await store.startUpdateWatch();
    expect(store.updateState.stage).toBe("idle");
    expect(store.updateError).toBe("");
  });

  it("does nothing outside the desktop window", async () => {
    const store = new UpdateStore(createDesktopApi(() => null));
    await (await store.startUpdateWatch())();
    expect(store.updateState).toEqual(INITIAL_UPDATE_STATUS);
  });
});

describe("Update Now and Restart to Update", () => {
  function flow(initial: UpdateStatus) {
    let current = initial;
    const env = setup({
      update_status: () => current,
      download_update: () => {
        current = { ...current, stage: "downloaded", downloaded: current.size };
        return null;
      },
      install_update: () => {
        current = { ...current, stage: "installing" };
        return null;
      },
    });
    env.store.updateState = initial;
    return env;
  }

  it("pressed while idle downloads and installs at once", async () => {
    const { store, names } = flow(status({ stage: "available" }));
    await store.pressUpdate(false);
    expect(names()).toEqual(["download_update", "update_status", "install_update"]);
  });

  it("pressed while work runs only downloads, and installs once the work is done", async () => {
    const { store, names } = flow(status({ stage: "available" }));
    await store.pressUpdate(true);
    expect(names()).toEqual(["download_update", "update_status"]);
    store.resumePendingInstall(true);
    expect(names()).not.toContain("install_update");
    store.resumePendingInstall(false);
    await Promise.resolve();
    expect(names()).toContain("install_update");
    // Once only.
    store.resumePendingInstall(false);
    await Promise.resolve();
    expect(names().filter((n) => n === "install_update")).toHaveLength(1);
  });

  it("waits for a settings recovery before installing", async () => {
    const { store, names } = flow(status({ stage: "downloaded", settings_recovery: true }));
    await store.pressUpdate(false);
    expect(names()).not.toContain("install_update");
  });

  it("a refused install shows its text and re-reads the state", async () => {
    const { store, names } = setup({
      update_status: () => status({ stage: "downloaded" }),
      install_update: () => Promise.reject("Finish processing, cancellation and model downloads before installing"),
    });
    store.updateState = status({ stage: "downloaded" });
    await store.runUpdate(false);
    expect(store.updateError).toBe("Finish processing, cancellation and model downloads before installing");
    expect(names()).toEqual(["install_update", "update_status"]);
  });
});

describe("the dialog's actions", () => {
  it("a failed install shows the error and the downloaded stage again", async () => {
    const { store } = setup({ install_update: () => Promise.reject("Update failed; previous version restored. disk full") });
    store.updateState = status({ stage: "installing" });
    await store.act("installUpdate");
    expect(store.updateError).toBe("Update failed; previous version restored. disk full");
    expect(store.updateState.stage).toBe("downloaded");
    expect(store.acting).toBe(false);
  });

  it("a failed check returns to idle and the check uses the chosen channel", async () => {
    const { store, backend } = setup({ check_update: () => Promise.reject("Unknown update channel") });
    store.channel = "stable";
    store.updateState = status({ stage: "checking" });
    await store.act("checkUpdate");
    expect(backend.calls[0].args).toEqual({ channel: "stable" });
    expect(store.updateState.stage).toBe("idle");
  });

  it("takes the answered state after a successful action and runs one action at a time", async () => {
    let release: () => void = () => {};
    const { store, names } = setup({
      download_update: () => new Promise<null>((resolve) => (release = () => resolve(null))),
      update_status: () => status({ stage: "downloaded" }),
    });
    store.updateError = "old failure";
    const first = store.act("downloadUpdate");
    expect(store.updateError).toBe("");
    await store.act("discardUpdate");
    release();
    await first;
    expect(names()).toEqual(["download_update", "update_status"]);
    expect(store.updateState.stage).toBe("downloaded");
  });

  it("changing the channel discards what the old channel found", async () => {
    const { store, names } = setup({ discard_update: () => null, update_status: () => status({ channel: "stable" }) });
    await store.chooseChannel("stable");
    expect(store.channel).toBe("stable");
    expect(names()).toEqual(["discard_update", "update_status"]);
  });

  it("takes the channel of the status it starts with, and beta when there is none", async () => {
    const { store } = setup({ update_status: () => status({ channel: "stable" }) });
    await store.attachDialog();
    expect(store.channel).toBe("stable");
    const refused = setup();
    await refused.store.attachDialog();
    expect(refused.store.channel).toBe("beta");
  });
});

describe("remembered choices", () => {
  it("Later and Got It are kept in storage and read back", () => {
    const storage = new MemoryStorage();
    const { store } = setup({}, storage);
    expect(store.welcomeSeen).toBe(false);
    store.later("1.2.0");
    store.dismissWelcome();
    expect(storage.values.get(DISMISSED_KEY)).toBe("1.2.0");
    expect(storage.values.get(WELCOME_KEY)).toBe("1");
    const again = setup({}, storage).store;
    expect(again.dismissedVersion).toBe("1.2.0");
    expect(again.welcomeSeen).toBe(true);
  });

  it("without working storage the choices hold until the page reloads", () => {
    const { store } = setup({}, broken);
    expect(store.dismissedVersion).toBe("");
    store.later("1.2.0");
    store.dismissWelcome();
    expect(store.dismissedVersion).toBe("1.2.0");
    expect(store.welcomeSeen).toBe(true);
    expect(setup({}, broken).store.welcomeSeen).toBe(false);
  });
});
