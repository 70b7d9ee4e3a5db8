// The media pane in the real window with the stand-in engine, worked through the page's own
// controls: files chosen in the toolkit's file dialogs and dropped on the window, selection,
// removal, clearing and the Single/Batch switch, each read back from the store once the window
// has closed, and refused files shown in their dialogs with the page still working.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  answerFileDialog,
  closeWindow,
  installProbe,
  makeHome,
  pageControls,
  startDriver,
  storedSnapshot,
  until,
  withWindow,
  writePng,
} from "./program.mjs";

// Two loose pictures, a file the media list refuses, and a folder with two pictures and a file
// that is no media.
function mediaFolder(home) {
  const folder = join(home, "media");
  mkdirSync(join(folder, "album"), { recursive: true });
  writePng(join(folder, "wide.png"), 1200, 800);
  writePng(join(folder, "tall.png"), 600, 900);
  writePng(join(folder, "small.png"), 400, 300);
  writeFileSync(join(folder, "photo.heic"), "not a picture this program reads");
  writePng(join(folder, "album/one.png"), 400, 300);
  writePng(join(folder, "album/two.png"), 640, 480);
  writeFileSync(join(folder, "album/notes.txt"), "no media");
  return folder;
}

const readRows = `[...document.querySelectorAll('[aria-label="Media items"] > li')].map((row) => ({
  name: row.querySelector(".name").textContent,
  detail: row.querySelector(".detail").textContent,
  current: row.getAttribute("aria-current") === "true",
}))`;
const readCount = "document.querySelector('[data-testid=media-count]')?.textContent ?? null";

// The rows once their number is right and every probe has answered.
function probedRows(evaluate, count) {
  return until(`${count} probed media rows`, 30_000, async () => {
    const rows = await evaluate(readRows);
    return rows.length === count && rows.every((r) => r.detail !== "Preparing preview…") ? rows : null;
  });
}

function currentName(evaluate) {
  return evaluate(`${readRows}.find((r) => r.current)?.name ?? null`);
}

// The one dialog with that title, once shown, and its text.
async function dialogText(ui, evaluate, title) {
  await until(`the dialog "${title}"`, 15_000, async () => (await ui.find("dialog", title)).length === 1);
  return evaluate("document.querySelector('[role=dialog]').textContent");
}

async function dismissDialog(ui) {
  await ui.press("button", "OK");
  await until("the dialog to close", 10_000, async () => (await ui.find("dialog")).length === 0);
}

const stored = (snapshot) => ({
  paths: snapshot.media.map((m) => m.path),
  selected: snapshot.media.filter((m) => m.selected).map((m) => m.name),
  batch: snapshot.settings.batch_mode,
});

const dialogsTest = "files chosen in the dialogs are added with their sizes; a refused one leaves the page working";
test(dialogsTest, { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const folder = mediaFolder(home);
  try {
    await withWindow(home, async ({ app, client, evaluate }) => {
      const ui = pageControls(client);
      // An empty list shows the card only: no count, no round add button.
      await ui.find("button", "Add Files…");
      assert.deepEqual(await ui.find("button", "Add Media…"), []);
      assert.equal(await evaluate(readCount), null);

      await ui.press("button", "Add Files…");
      await answerFileDialog(app.child.pid, "Open", join(folder, "wide.png"));
      await probedRows(evaluate, 1);
      await ui.press("button", "Add Media…");
      await answerFileDialog(app.child.pid, "Open", join(folder, "tall.png"));
      assert.deepEqual(await probedRows(evaluate, 2), [
        { name: "wide.png", detail: "1200 × 800 · 1.0 MP", current: true },
        { name: "tall.png", detail: "600 × 900 · 0.5 MP", current: false },
      ]);
      assert.equal(await evaluate(readCount), "2");

      // A folder adds its media only and turns on the batch, with results beside the pictures.
      await ui.press("button", "Add Folder…");
      await answerFileDialog(app.child.pid, "Find Directory", join(folder, "album"));
      const rows = await probedRows(evaluate, 4);
      assert.deepEqual(
        rows.slice(2).map((r) => `${r.name} ${r.detail}`),
        ["one.png 400 × 300 · 0.1 MP", "two.png 640 × 480 · 0.3 MP"],
      );
      await until("Batch to be chosen", 10_000, async () => {
        const [batch] = await ui.find("radio", "Batch");
        return ui.property(batch, "checked") === "true";
      });

      // The dialog offers the file; the media list refuses it.
      await ui.press("button", "Add Media…");
      await answerFileDialog(app.child.pid, "Open", join(folder, "photo.heic"));
      const text = await dialogText(ui, evaluate, "Could not add media");
      assert.match(text, /unsupported media file type/);
      await dismissDialog(ui);
      assert.equal((await evaluate(readRows)).length, 4);
      assert.equal(await evaluate(readCount), "4");
      await ui.press("button", /(^|\s)two\.png\s/);
      await until("two.png to be selected", 10_000, async () => (await currentName(evaluate)) === "two.png");
      await closeWindow(app, evaluate);
    });
    const snapshot = await storedSnapshot(home);
    assert.deepEqual(stored(snapshot), {
      paths: ["wide.png", "tall.png", "album/one.png", "album/two.png"].map((p) => join(folder, p)),
      selected: ["two.png"],
      batch: true,
    });
    assert.equal(snapshot.settings.output_directory, join(folder, "album", "Brivane Results"));
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("files dropped on the window are added by their paths and the page stays", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const folder = mediaFolder(home);
  const dropped = [join(folder, "wide.png"), join(folder, "album/two.png")];
  try {
    await withWindow(home, async ({ app, client, evaluate }) => {
      const ui = pageControls(client);
      await evaluate(installProbe);
      await until("the channel's description", 10_000, () => evaluate("!!window.__probe.info"));
      await evaluate("window.__stayed = true");
      // The window sends these while files are dragged over it (its own handling is tested
      // with the toolkit's events in the shell's tests); here they reach the page as sent.
      const drag = (type, paths) =>
        evaluate(`window.__probe.emit("webview-drag-drop", ${JSON.stringify({ type, paths })})`);
      const dropping = () => evaluate("document.querySelector('.app-shell').classList.contains('dropping')");

      await drag("enter", dropped);
      await until("the drop cue", 10_000, dropping);
      await drag("over", []);
      await drag("drop", dropped);
      assert.deepEqual(
        (await probedRows(evaluate, 2)).map((r) => `${r.name} ${r.detail}`),
        ["wide.png 1200 × 800 · 1.0 MP", "two.png 640 × 480 · 0.3 MP"],
      );
      assert.equal(await dropping(), false);

      // Leaving, and a drop that carries no file, only end the cue.
      for (const last of [["leave"], ["drop", []]]) {
        await drag("enter", dropped);
        await until("the drop cue", 10_000, dropping);
        await drag(last[0], last[1] ?? []);
        await until("the drop cue to end", 10_000, async () => !(await dropping()));
      }

      await drag("enter", [join(folder, "photo.heic")]);
      await drag("drop", [join(folder, "photo.heic")]);
      assert.match(await dialogText(ui, evaluate, "Could not add dropped files"), /unsupported media file type/);
      await dismissDialog(ui);
      assert.equal((await evaluate(readRows)).length, 2);

      assert.equal(await evaluate("location.href"), "brivane://localhost/index.html");
      assert.equal(await evaluate("window.__stayed"), true, "the page was loaded again");
      await closeWindow(app, evaluate);
    });
    assert.deepEqual(stored(await storedSnapshot(home)).paths, dropped);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("selection, removal, clearing and Single/Batch made on the page are stored", { timeout: 240_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const folder = mediaFolder(home);
  const paths = ["wide.png", "tall.png", "small.png"].map((p) => join(folder, p));
  try {
    const driver = startDriver(home);
    await driver.send("add_media", { paths, replace: false });
    await driver.close();

    await withWindow(home, async ({ app, client, evaluate }) => {
      const ui = pageControls(client);
      assert.deepEqual(
        (await probedRows(evaluate, 3)).map((r) => r.name),
        ["wide.png", "tall.png", "small.png"],
      );
      assert.equal(await currentName(evaluate), "wide.png");

      await ui.press("button", /(^|\s)tall\.png\s/);
      await until("tall.png to be selected", 10_000, async () => (await currentName(evaluate)) === "tall.png");
      await ui.press("radio", "Batch");
      await until("Batch to be chosen", 10_000, async () => {
        const [batch, single] = [(await ui.find("radio", "Batch"))[0], (await ui.find("radio", "Single"))[0]];
        return ui.property(batch, "checked") === "true" && ui.property(single, "checked") === "false";
      });
      // Removing a row takes it away without selecting anything else.
      await ui.press("button", "Remove small.png");
      await until("two rows", 10_000, async () => (await evaluate(readRows)).length === 2);
      assert.equal(await currentName(evaluate), "tall.png");
      await closeWindow(app, evaluate);
    });
    assert.deepEqual(stored(await storedSnapshot(home)), {
      paths: paths.slice(0, 2),
      selected: ["tall.png"],
      batch: true,
    });

    await withWindow(home, async ({ app, client, evaluate }) => {
      const ui = pageControls(client);
      await probedRows(evaluate, 2);
      assert.equal(await currentName(evaluate), "tall.png");
      await ui.press("radio", "Single");
      await until("Single to be chosen", 10_000, async () => {
        const [single] = await ui.find("radio", "Single");
        return ui.property(single, "checked") === "true";
      });
      await ui.press("button", "Clear");
      await until("the empty card", 10_000, async () => (await ui.find("button", "Add Files…")).length === 1);
      assert.equal(await evaluate(readCount), null);
      assert.deepEqual(await evaluate(readRows), []);
      await closeWindow(app, evaluate);
    });
    assert.deepEqual(stored(await storedSnapshot(home)), { paths: [], selected: [], batch: false });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
