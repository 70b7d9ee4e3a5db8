// Dialogs in the real window, with keys sent through the display as a user presses them: the
// dialog on top keeps Tab and Shift+Tab, nothing beneath it takes the focus, the menu's Ctrl+R
// starts nothing while a message shows, and a dialog asked for again comes over the others.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import {
  clickButton,
  installQuickModel,
  makeHome,
  programWindow,
  seedPictures,
  until,
  withProgram,
  writePng,
  xdotool,
} from "./program.mjs";

// Counts the keys the page has finished with: a key's default action (a focus move) is done
// once its key-up arrives.
const countKeys = `(() => {
  window.__keysUp = 0;
  addEventListener("keyup", () => window.__keysUp++, true);
  return true;
})()`;

// The dialog on top by its heading: whether the focus is inside it, and what is seen at its centre.
const where = (title) => `(() => {
  const dialog = [...document.querySelectorAll("[role=dialog]")].find(
    (d) => document.getElementById(d.getAttribute("aria-labelledby"))?.textContent === ${JSON.stringify(title)},
  );
  if (!dialog) return null;
  const box = dialog.getBoundingClientRect();
  const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return { inside: dialog.contains(document.activeElement), onTop: seen?.closest("[role=dialog]") === dialog };
})()`;

test("the dialog on top keeps the keyboard in the real window", { timeout: 300_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    installQuickModel(home);
    await seedPictures(home, 2, (path) => writePng(path, 16, 12));
    await withProgram(home, async ({ app, evaluate, invoke }) => {
      await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
      await until("the start button", 30_000, () =>
        evaluate(`[...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Upscale selected" && !b.disabled)`),
      );
      await evaluate(countKeys);
      const window = await programWindow(app.child.pid, "Brivane");
      const press = async (key) => {
        const before = await evaluate("window.__keysUp");
        xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", key);
        await until(`${key} handled`, 30_000, async () => (await evaluate("window.__keysUp")) > before);
      };
      const keepsFocus = async (title, key, times) => {
        for (let i = 0; i < times; i++) {
          await press(key);
          assert.deepEqual(await evaluate(where(title)), { inside: true, onTop: true }, `${title}: ${key} ${i + 1}`);
        }
      };

      // A message: a fault that no action caught.
      await evaluate(`setTimeout(() => { throw new Error("a view failed"); })`);
      await until("the message", 30_000, () => evaluate(where("Something went wrong")));
      await keepsFocus("Something went wrong", "Tab", 3);
      await keepsFocus("Something went wrong", "shift+Tab", 3);
      assert.equal(
        await evaluate(`(() => { const b = document.querySelector("[aria-label^='Remove ']"); b.focus(); return document.activeElement === b; })()`),
        false,
      );
      // Ctrl+R goes through the window's menu to the page, which starts nothing under the message.
      const before = await evaluate("window.__probe.events.filter((e) => e.name === 'native-menu-action').length");
      xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+r");
      await until("Start Processing", 30_000, async () =>
        (await evaluate("window.__probe.events.filter((e) => e.name === 'native-menu-action').length")) > before,
      );
      // A start the page had sent would be answered before this read, which comes after it.
      assert.deepEqual((await invoke("get_snapshot")).jobs, []);

      // The model library: Tab goes round inside it, however far.
      await press("Escape");
      await until("the message closed", 30_000, async () => (await evaluate(where("Something went wrong"))) === null);
      xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+shift+m");
      await until("the model library", 30_000, async () => (await evaluate(where("Model library")))?.inside);
      await keepsFocus("Model library", "Tab", 60);
      await keepsFocus("Model library", "shift+Tab", 20);

      // Software Update over the library, then the library asked for again: it comes back on top.
      await evaluate(`window.__probe.emit("native-menu-action", "app.updates")`);
      await until("Software Update on top", 30_000, async () => (await evaluate(where("Software Update")))?.inside);
      xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+shift+m");
      await until("the library on top again", 30_000, async () => (await evaluate(where("Model library")))?.inside);
      assert.deepEqual(await evaluate(where("Model library")), { inside: true, onTop: true });
      await press("Escape");
      await until("Software Update on top again", 30_000, async () => (await evaluate(where("Software Update")))?.inside);

      // With every dialog closed, the same key starts the work.
      await until("Close", 10_000, () => evaluate(clickButton("Close")));
      await until("no dialog", 30_000, async () => (await evaluate(`document.querySelectorAll("[role=dialog]").length`)) === 0);
      xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+r");
      await until("the started job", 60_000, async () => (await invoke("get_snapshot")).jobs.length === 1);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
