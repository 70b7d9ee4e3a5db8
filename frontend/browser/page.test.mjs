// Page tests: the built page in Debian's chromium, served as the window serves it, with a fake
// native side injected before the page script.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, dialog, item, loaded, open, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

describe("the page in chromium", () => {
  test("outside the window it runs as the interface preview", async () => {
    const { page, context } = await open({ preview: true });
    await page.getByText("Interface preview").waitFor();
    assert.equal(await page.title(), "Brivane");
    await page.getByRole("button", { name: "Add Files…" }).click();
    await dialog(page).getByText("Desktop runtime required").waitFor();
    await page.getByRole("button", { name: "OK" }).click();
    assert.equal(await dialog(page).count(), 0);
    await context.close();
  });

  test("loads the snapshot, marks the selected row and names its controls", async () => {
    const { page, context } = await open();
    await loaded(page);
    // The ready summary stands in for the engine's detail while the work can start.
    assert.equal(await page.getByTestId("status-detail").textContent(), "4000 × 3000 → 16000 × 12000 · 4× · CPU");
    assert.equal(await page.title(), "a.png — Brivane");
    assert.equal(await page.getByTestId("media-count").textContent(), "2");
    assert.equal(await page.locator("li[aria-current=true]").getByText("a.png").count(), 1);
    assert.equal(await page.getByText("4000 × 3000 · 12.0 MP").count(), 2);
    assert.equal(await page.getByRole("radio", { name: "Single" }).getAttribute("aria-checked"), "true");
    await page.getByRole("button", { name: "Reveal" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Open", exact: true }).getAttribute("title"), "Open a_x4.png");
    assert.equal(await page.getByRole("button", { name: "Add Folder…" }).getAttribute("title"), "Add every image in a folder as a batch");
    // The font came with the page.
    assert.ok(await page.evaluate(() => document.fonts.check('12px "IBM Plex Sans Var"')));
    await context.close();
  });

  test("a long list gives pictures only to the rows near its view, and follows the scrolling", async () => {
    const picture = (i) => `data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><!--${i}--></svg>`;
    const s = snapshot((s) => (s.media = Array.from({ length: 300 }, (_, i) => item(`p${i}.png`, { preview_data_url: picture(i), selected: i === 0 }))));
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s } });
    await loaded(page);
    const sources = () => page.evaluate(() => [...document.querySelectorAll('[aria-label="Media items"] > li img')].map((i) => i.getAttribute("src")));
    await page.waitForFunction(() => document.querySelector('[aria-label="Media items"] > li img')?.hasAttribute("src"));
    let shown = await sources();
    assert.equal(shown.length, 300);
    const loadedRows = (list) => list.flatMap((src, i) => (src === null ? [] : [i]));
    // A screenful ahead is loaded, each row with its own picture, and nothing far below.
    const first = loadedRows(shown);
    assert.ok(first.length > 5 && first.length < 80, `${first.length} rows loaded`);
    assert.deepEqual(first, first.map((_, i) => i));
    for (const i of first) assert.equal(shown[i], picture(i));

    await page.evaluate(() => (document.querySelector("[data-scroll-root]").scrollTop = 1e9));
    await page.waitForFunction(() => [...document.querySelectorAll('[aria-label="Media items"] > li img')].at(-1).hasAttribute("src"));
    shown = await sources();
    assert.equal(shown[299], picture(299));
    assert.equal(shown[0], null);
    assert.ok(loadedRows(shown).length < 80);
    await context.close();
  });

  // The title says what was refused; the text is the back end's, the queue's own for removing
  // and clearing.
  const busy = "the processing queue is already active; cancel it before starting another batch";
  for (const [action, command, title, refusal, act] of [
    ["remove", "remove_media", "Could not remove “b.png”", busy, (page) => page.getByRole("button", { name: "Remove b.png" }).click({ force: true })],
    ["clear", "clear_media", "Could not clear the media queue", busy, (page) => page.getByRole("button", { name: "Clear" }).click()],
    ["select", "select_media", "Could not select media", "no media item with that id", (page) => page.getByText("b.png", { exact: true }).click()],
    ["reveal", "reveal_result", "Could not open the result", "the file was moved away", (page) => page.getByRole("button", { name: "Reveal" }).click()],
  ]) {
    test(`a refused ${action} shows "${title}" and the interface stays`, async () => {
      const { page, context, errors } = await open({ answers: { [command]: { refuse: refusal } } });
      await loaded(page);
      await act(page);
      await dialog(page).getByRole("heading", { name: title, exact: true }).waitFor();
      await dialog(page).getByText(refusal, { exact: true }).waitFor();
      await page.keyboard.press("Enter");
      assert.equal(await dialog(page).count(), 0);
      assert.equal(await page.getByRole("heading", { name: "Media" }).count(), 1);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("a refused start shows \"Could not start Brivane\" on the preview values", async () => {
    const { page, context } = await open({ answers: { bootstrap: { refuse: "the data folder is locked" } } });
    await dialog(page).getByText("Could not start Brivane").waitFor();
    await dialog(page).getByText("the data folder is locked").waitFor();
    assert.equal(await page.getByTestId("status-title").textContent(), "Interface preview");
    await context.close();
  });

  test("a dropped file that is refused keeps its own title", async () => {
    const { page, context } = await open({ answers: { add_media: { refuse: "unsupported media file type" } } });
    await loaded(page);
    await page.evaluate(() => window.__emit("webview-drag-drop", { type: "drop", paths: ["/x.heic"] }));
    await dialog(page).getByText("Could not add dropped files").waitFor();
    await context.close();
  });

  const visible = (page, name) => page.getByRole("region", { name, exact: true }).isVisible();

  test("at 1280 pixels three columns show and there is no toolbar", async () => {
    const { page, context } = await open({ width: 1280 });
    await loaded(page);
    assert.equal(await page.getByRole("group", { name: "Workspace" }).isVisible(), false);
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview"), await visible(page, "Enhance")], [true, true, true]);
    await context.close();
  });

  test("at 1279 pixels the toolbar shows and Enhance floats until chosen", async () => {
    const { page, context } = await open({ width: 1279 });
    await loaded(page);
    const workspace = page.getByRole("group", { name: "Workspace" });
    assert.equal(await workspace.isVisible(), true);
    assert.equal(await workspace.getByRole("button", { name: "Media" }).isVisible(), false);
    assert.equal(await visible(page, "Enhance"), false);
    await workspace.getByRole("button", { name: "Enhance" }).click();
    assert.equal(await workspace.getByRole("button", { name: "Enhance" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview"), await visible(page, "Enhance")], [true, true, true]);
    await context.close();
  });

  test("at 900 pixels one pane shows at a time and adding media returns to the preview", async () => {
    const { page, context } = await open({ width: 900, answers: { add_media: null } });
    await loaded(page);
    const workspace = page.getByRole("group", { name: "Workspace" });
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview"), await visible(page, "Enhance")], [false, true, false]);
    await workspace.getByRole("button", { name: "Media" }).click();
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview"), await visible(page, "Enhance")], [true, false, false]);
    await page.evaluate(() => window.__emit("webview-drag-drop", { type: "drop", paths: ["/c.png"] }));
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "get_snapshot"));
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview")], [false, true]);
    await context.close();
  });

  test("at 125 % text is a quarter larger while the panes keep their widths", async () => {
    const measure = async (scale) => {
      const s = snapshot((s) => (s.settings.interface_scale = scale));
      const { page, context } = await open({ width: 1380, answers: { bootstrap: s, get_snapshot: s } });
      await loaded(page);
      const result = await page.evaluate(() => {
        const heading = document.querySelector(".media-pane h2");
        const pane = document.querySelector(".media-pane");
        return { font: parseFloat(getComputedStyle(heading).fontSize), width: pane.getBoundingClientRect().width };
      });
      await context.close();
      return result;
    };
    const normal = await measure(100);
    const large = await measure(125);
    assert.equal(normal.width, 276);
    assert.equal(large.width, 276);
    assert.equal(large.font, normal.font * 1.25);
  });

  test("a view that throws gives the failure card", async () => {
    const broken = snapshot((s) => (s.media = [{ id: "x", name: null, kind: "image", probe_status: "ready", width: null }]));
    broken.runtime = null;
    const { page, context } = await open({ answers: { bootstrap: broken } });
    await page.getByRole("heading", { name: "Brivane could not open" }).waitFor();
    await page.getByText("The interface failed before connecting to the local inference engine. No media was changed.").waitFor();
    await context.close();
  });

  test("behind the failure card the page is inert: menu items, launch requests and drops do nothing", async () => {
    // A first snapshot that only a view cannot draw: the start-up itself goes on.
    const s = snapshot((x) => (x.jobs[0].output_path = 42));
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s, clear_media: null, add_media: null } });
    await page.getByRole("heading", { name: "Brivane could not open" }).waitFor();
    // The start-up has ended, or stopped.
    await page.waitForFunction(() => document.documentElement.dataset.bridge);
    const takes = (await callsOf(page, "take_launch_intents")).length;
    await page.evaluate(() => {
      window.__emit("native-menu-action", "file.clear");
      window.__emit("native-menu-action", "file.add-media");
      window.__emit("launch-intent-available");
      window.__emit("webview-drag-drop", { type: "drop", paths: ["/media/c.png"] });
    });
    // Events are handed over in order, each in a task of its own: one queued after them runs
    // once they, and everything their handlers set off without waiting for an answer, have run.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(await callsOf(page, "clear_media"), []);
    assert.deepEqual(await callsOf(page, "add_media"), []);
    assert.deepEqual(await callsOf(page, "dialog"), []);
    assert.equal((await callsOf(page, "take_launch_intents")).length, takes);
    await page.getByRole("heading", { name: "Brivane could not open" }).waitFor();
    await context.close();
  });

  for (const [fault, raise, text] of [
    ["an error thrown", () => setTimeout(() => null.innerText, 0), "TypeError: Cannot read properties of null (reading 'innerText')"],
    ["a rejection", () => void Promise.reject(new RangeError("no tile 7 in this picture")), "RangeError: no tile 7 in this picture"],
    ["a refusal", () => void Promise.reject("the media queue is busy"), "the media queue is busy"],
  ]) {
    test(`${fault} after start-up shows "Something went wrong" and the interface stays usable`, async () => {
      const { page, context } = await open({ answers: { clear_media: null } });
      await loaded(page);
      await page.evaluate(raise);
      await page.getByRole("dialog", { name: "Something went wrong" }).getByText(text).waitFor();
      assert.equal(await page.getByRole("heading", { name: "Brivane could not open" }).count(), 0);
      await page.getByRole("button", { name: "OK" }).click();
      assert.equal(await dialog(page).count(), 0);
      await page.getByText("b.png", { exact: true }).waitFor();
      await page.evaluate(() => window.__emit("native-menu-action", "file.clear"));
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "clear_media"));
      await context.close();
    });
  }
});
