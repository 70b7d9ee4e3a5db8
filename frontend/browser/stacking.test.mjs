// Dialogs over dialogs in chromium, against the fake native side: a message opens over every
// other dialog, a dialog opened while another shows lies over it, and the one on top holds the
// focus and takes Escape.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { env } from "node:process";
import { loaded, open, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const menu = (page, id) => emit(page, "native-menu-action", id);
const shots = env.BRIVANE_SHOTS;
const shoot = async (page, name) => shots && page.screenshot({ path: `${shots}/${name}.png` });

const both = (s) => ({ bootstrap: s, get_snapshot: s });
const updateStatus = {
  configured: true, managed_by_store: false, channel: "beta", target: "x86_64-linux", stage: "current", version: "",
  notes: "", size: 0, downloaded: 0, message: "", settings_recovery: false,
};

// How each dialog beneath is opened, and its accessible name.
const beneath = {
  "Software Update": (page) => menu(page, "app.updates"),
  "Model library": (page) => menu(page, "view.models"),
  "Performance & Diagnostics": (page) => menu(page, "view.performance"),
  "This video needs FFmpeg": (page) =>
    emit(page, "worker-message", { type: "media_probe_failed", data: { media_path: "/media/v.mp4", reason: "external_ffmpeg_required" } }),
};

// The two messages that used to open unseen: a fault no action caught, and a second start whose
// files the back end refuses.
const messages = {
  "Something went wrong": (page) => page.evaluate(() => setTimeout(() => { throw new Error("a view failed"); })),
  "Could not open requested media": async (page) => {
    await page.evaluate(() => {
      window.__fakeAnswers.take_launch_intents = { each: [[{ files: ["/media/bad.heic"], preset: null, recipe: null, auto_start: true }], []] };
    });
    await emit(page, "launch-intent-available", null);
  },
};

/** Whether the dialog is what the user sees at its own centre, and whether it holds the focus. */
const standing = (page, name) =>
  page.getByRole("dialog", { name, exact: true }).evaluate((node) => {
    const box = node.getBoundingClientRect();
    const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { onTop: seen?.closest("[role=dialog]") === node, focused: node.contains(document.activeElement) };
  });

const openPage = () =>
  open({
    answers: {
      ...both(snapshot()),
      update_status: updateStatus,
      check_update: updateStatus,
      ffmpeg_install_hint: { command: "sudo apt install ffmpeg", note: "", system: "Linux" },
      add_media: { refuse: "unsupported media file type" },
    },
  });

describe("dialogs over dialogs", () => {
  for (const [under, openUnder] of Object.entries(beneath)) {
    test(`a message opened over ${under} lies on top, holds the focus and closes first`, async () => {
      const { page, context } = await openPage();
      await loaded(page);
      await openUnder(page);
      await page.getByRole("dialog", { name: under, exact: true }).waitFor();
      assert.deepEqual(await standing(page, under), { onTop: true, focused: true }, under);
      for (const [title, show] of Object.entries(messages)) {
        await show(page);
        const message = page.getByRole("dialog", { name: title, exact: true });
        await message.waitFor();
        assert.deepEqual(await standing(page, title), { onTop: true, focused: true }, `${title} over ${under}`);
        await shoot(page, `message-over-${under.split(" ")[0].toLowerCase()}`);
        await page.keyboard.press("Escape");
        await message.waitFor({ state: "detached" });
        // The dialog beneath is still open and is the one on top again.
        assert.deepEqual(await standing(page, under), { onTop: true, focused: true }, `${under} after ${title}`);
      }
      await context.close();
    });
  }

  test("the model library opened while Performance & Diagnostics shows lies over it", async () => {
    const { page, context, errors } = await openPage();
    await loaded(page);
    await menu(page, "view.performance");
    await page.getByRole("dialog", { name: "Performance & Diagnostics" }).waitFor();
    await menu(page, "view.models");
    await page.getByRole("dialog", { name: "Model library" }).waitFor();
    assert.deepEqual(await standing(page, "Model library"), { onTop: true, focused: true });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Model library" }).waitFor({ state: "detached" });
    assert.deepEqual(await standing(page, "Performance & Diagnostics"), { onTop: true, focused: true });
    // Opened the other way round, the performance dialog lies over the library.
    await menu(page, "view.models");
    await page.getByRole("dialog", { name: "Model library" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Model library" }).waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Performance & Diagnostics" }).waitFor({ state: "detached" });
    await menu(page, "view.models");
    await page.getByRole("dialog", { name: "Model library" }).waitFor();
    await menu(page, "view.performance");
    await page.getByRole("dialog", { name: "Performance & Diagnostics" }).waitFor();
    assert.deepEqual(await standing(page, "Performance & Diagnostics"), { onTop: true, focused: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
