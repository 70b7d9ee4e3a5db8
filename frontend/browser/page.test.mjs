// Page tests: the built page in Debian's chromium, served as the window serves it, with a fake
// native side injected before the page script.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const dist = new URL("../dist/", import.meta.url).pathname;
const fakeNative = readFileSync(new URL("./fake_native.js", import.meta.url), "utf8");
const catalog = JSON.parse(readFileSync(new URL("../../src/catalog/builtin_catalog.json", import.meta.url), "utf8"));
const types = { ".html": "text/html", ".js": "text/javascript", ".woff2": "font/woff2" };

let server;
let base;
let browser;

before(async () => {
  server = createServer((request, response) => {
    const path = normalize(new URL(request.url, "http://x").pathname);
    const file = join(dist, path === "/" ? "index.html" : path);
    try {
      const body = readFileSync(file);
      response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  // Playwright gives every launch a fresh, throw-away profile folder of its own.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

function item(id, extra = {}) {
  return {
    id, path: `/media/${id}`, name: id, kind: "image", width: 4000, height: 3000, frame_count: 0, fps: 0,
    duration_seconds: 0, preview_data_url: "", probe_status: "ready", hdr_format: "", audio_warning: "", error: "",
    selected: false, ...extra,
  };
}

function snapshot(change = () => {}) {
  const s = {
    app_version: "0.3.0-beta",
    protocol_version: 1,
    catalog,
    media: [item("a.png", { selected: true }), item("b.png")],
    jobs: [
      { id: "j1", media_id: "a.png", media_name: "a.png", media_kind: "image", status: "completed", progress: 100,
        output_path: "/out/a_x4.png", error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0 },
    ],
    settings: { interface_scale: 100, batch_mode: false, task: "upscale", selected_model_id: "", selected_video_model_id: "frame_by_frame",
      video_hdr_mode: "tone_map", fixes: [], preset_pins: {} },
    recipes: [],
    capabilities: { devices: [] },
    engine: null,
    runtime: { worker: "ready", active_job_id: "", status_title: "Ready", status_detail: "Engine ready.", progress: 0,
      result_preview_data_url: "", download_model_id: "" },
    latest_benchmark: null,
    edit: { models: [], runtime_path: "" },
  };
  change(s);
  return s;
}

async function open({ width = 1380, height = 860, preview = false, answers = {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  const config = { preview, answers: { bootstrap: snapshot(), get_snapshot: snapshot(), take_launch_intents: [], ...answers } };
  await page.addInitScript(`window.__fakeConfig = ${JSON.stringify(config)};\n${fakeNative}`);
  await page.goto(base);
  return { page, context, errors };
}

const dialog = (page) => page.getByRole("dialog");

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
    await page.getByText("Engine ready.").waitFor();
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

  for (const [action, command, title, act] of [
    ["remove", "remove_media", "Could not remove media", (page) => page.getByRole("button", { name: "Remove b.png" }).click({ force: true })],
    ["clear", "clear_media", "Could not clear media", (page) => page.getByRole("button", { name: "Clear" }).click()],
    ["select", "select_media", "Could not select media", (page) => page.getByText("b.png", { exact: true }).click()],
    ["reveal", "reveal_result", "Could not open the result", (page) => page.getByRole("button", { name: "Reveal" }).click()],
  ]) {
    test(`a refused ${action} shows "${title}" and the interface stays`, async () => {
      const { page, context, errors } = await open({ answers: { [command]: { refuse: "wait for the current queue to finish or cancel it before changing media" } } });
      await page.getByText("Engine ready.").waitFor();
      await act(page);
      await dialog(page).getByText(title).waitFor();
      await dialog(page).getByText("wait for the current queue to finish").waitFor();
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
    await page.getByText("Engine ready.").waitFor();
    await page.evaluate(() => window.__emit("webview-drag-drop", { type: "drop", paths: ["/x.heic"] }));
    await dialog(page).getByText("Could not add dropped files").waitFor();
    await context.close();
  });

  const visible = (page, name) => page.getByRole("region", { name, exact: true }).isVisible();

  test("at 1280 pixels three columns show and there is no toolbar", async () => {
    const { page, context } = await open({ width: 1280 });
    await page.getByText("Engine ready.").waitFor();
    assert.equal(await page.getByRole("group", { name: "Workspace" }).isVisible(), false);
    assert.deepEqual([await visible(page, "Media"), await visible(page, "Preview"), await visible(page, "Enhance")], [true, true, true]);
    await context.close();
  });

  test("at 1279 pixels the toolbar shows and Enhance floats until chosen", async () => {
    const { page, context } = await open({ width: 1279 });
    await page.getByText("Engine ready.").waitFor();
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
    await page.getByText("Engine ready.").waitFor();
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
      await page.getByText("Engine ready.").waitFor();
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
});
