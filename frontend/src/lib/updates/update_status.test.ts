import { describe, expect, it } from "vitest";
import {
  INITIAL_UPDATE_STATUS,
  correctedStage,
  dialogButtons,
  noticeView,
  percentDone,
  sizeText,
  welcomeUpdateText,
  type UpdateStatus,
} from "./update_status";

const MIB = 1_048_576;
const status = (change: Partial<UpdateStatus> = {}): UpdateStatus => ({
  ...INITIAL_UPDATE_STATUS,
  configured: true,
  version: "1.2.0",
  ...change,
});

describe("the update notice by stage", () => {
  const cases: [string, Partial<UpdateStatus>, boolean, string, { first: string; second?: string; buttons: string[] } | null][] = [
    ["idle", { stage: "idle" }, false, "", null],
    ["checking", { stage: "checking" }, false, "", null],
    ["current", { stage: "current" }, false, "", null],
    ["error", { stage: "error" }, false, "", null],
    [
      "available with a size",
      { stage: "available", size: 52 * MIB + 300_000 },
      false,
      "",
      { first: "Brivane 1.2.0 is available", second: "52 MB · Settings, recipes and models are kept.", buttons: ["later", "update-now"] },
    ],
    [
      "available without a size",
      { stage: "available", size: 0 },
      false,
      "",
      { first: "Brivane 1.2.0 is available", second: "Settings, recipes and models are kept.", buttons: ["later", "update-now"] },
    ],
    ["available but put off for this version", { stage: "available" }, false, "1.2.0", null],
    [
      "available after putting off an older version",
      { stage: "available", version: "1.3.0" },
      false,
      "1.2.0",
      { first: "Brivane 1.3.0 is available", second: "Settings, recipes and models are kept.", buttons: ["later", "update-now"] },
    ],
    ["downloading, even when put off", { stage: "downloading" }, false, "1.2.0", { first: "Downloading Brivane 1.2.0…", buttons: [] }],
    [
      "installing",
      { stage: "installing" },
      false,
      "",
      { first: "Installing Brivane 1.2.0…", second: "Brivane restarts when it is done.", buttons: [] },
    ],
    [
      "downloaded while idle",
      { stage: "downloaded" },
      false,
      "",
      { first: "Brivane 1.2.0 is ready to install", second: "Brivane restarts to finish the update.", buttons: ["details", "restart"] },
    ],
    [
      "downloaded while work runs",
      { stage: "downloaded" },
      true,
      "",
      {
        first: "Brivane 1.2.0 is ready to install",
        second: "It installs as soon as the current queue finishes.",
        buttons: ["details", "restart"],
      },
    ],
    ["any stage of a Store-managed install", { stage: "downloaded", managed_by_store: true }, false, "", null],
  ];
  it.each(cases)("%s", (_name, change, processing, dismissed, expected) => {
    const view = noticeView(status(change), processing, dismissed);
    if (expected === null) expect(view).toBeNull();
    else expect(view).toMatchObject(expected);
    if (view && !expected?.second) expect(view.second).toBeUndefined();
  });

  it.each([
    [0, 0, 0],
    [100, 0, 0],
    [100, 49.5, 50],
    [100, 250, 100],
  ])("size %d with %d received is %d percent done", (size, downloaded, percent) => {
    expect(percentDone({ size, downloaded })).toBe(percent);
  });
});

describe("the dialog's buttons", () => {
  const labels = (change: Partial<UpdateStatus>, processing = false, acting = false) =>
    dialogButtons(status(change), { processing, acting }).map((b) => `${b.label}${b.disabled ? " (off)" : ""}`);

  it.each([
    ["not configured", { configured: false, stage: "idle" }, false, false, ["Check for updates (off)"]],
    ["idle", { stage: "idle" }, false, false, ["Check for updates"]],
    ["the page's own check under way", { stage: "idle" }, false, true, ["Checking… (off)"]],
    ["checking elsewhere", { stage: "checking" }, false, false, ["Check for updates (off)"]],
    ["available", { stage: "available", size: 15 * MIB }, false, false, ["Download update · 15.0 MB"]],
    ["downloading", { stage: "downloading" }, false, false, ["Cancel download"]],
    ["downloaded", { stage: "downloaded" }, false, false, ["Discard download", "Install and restart"]],
    ["downloaded while work runs", { stage: "downloaded" }, true, false, ["Discard download", "Install and restart (off)"]],
    [
      "downloaded with settings to recover",
      { stage: "downloaded", settings_recovery: true },
      false,
      false,
      ["Discard download", "Install and restart (off)"],
    ],
    ["installing", { stage: "installing" }, false, false, ["Check for updates (off)"]],
    ["Store-managed", { managed_by_store: true, stage: "available" }, false, false, ["Open Microsoft Store updates"]],
    ["Store-managed while work runs", { managed_by_store: true }, true, false, ["Open Microsoft Store updates (off)"]],
  ] as [string, Partial<UpdateStatus>, boolean, boolean, string[]][])("%s", (_name, change, processing, acting, expected) => {
    expect(labels(change, processing, acting)).toEqual(expected);
  });

  it.each([
    ["installing", "downloaded"],
    ["checking", "idle"],
    ["downloading", "downloading"],
    ["available", "available"],
    ["idle", "idle"],
  ])("a failed action while %s shows %s", (stage, shown) => {
    expect(correctedStage(stage)).toBe(shown);
  });

  it("writes sizes with one decimal and nothing for an unknown size", () => {
    expect(sizeText(0)).toBe("");
    expect(sizeText(1.25 * MIB)).toBe("1.3 MB");
  });
});

describe("the welcome card's update sentence", () => {
  it.each([
    ["not configured", { configured: false }, true, ""],
    ["Store-managed", { managed_by_store: true }, true, ""],
    ["count on", {}, true, "At launch Brivane checks for updates"],
    ["count off", {}, false, "The anonymous update-check count is off."],
  ] as [string, Partial<UpdateStatus>, boolean, string][])("%s", (_name, change, count, start) => {
    const text = welcomeUpdateText(status(change), count);
    if (start === "") expect(text).toBe("");
    else expect(text.startsWith(start)).toBe(true);
  });
});
