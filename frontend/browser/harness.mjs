// The page tests' harness: the built page served as the window serves it, Debian's chromium,
// a fake native side injected before the page script, and snapshots over the built-in catalog.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { Buffer } from "node:buffer";
import { chromium } from "playwright-core";

const dist = new URL("../dist/", import.meta.url).pathname;
const fakeNative = readFileSync(new URL("./fake_native.js", import.meta.url), "utf8");
export const catalog = JSON.parse(readFileSync(new URL("../../src/catalog/builtin_catalog.json", import.meta.url), "utf8"));
const types = { ".html": "text/html", ".js": "text/javascript", ".woff2": "font/woff2" };

let server;
let base;
let browser;
// Media bytes the tests generate, served with ranges under /media/ as a local file would be.
const media = new Map();

/** Serves the bytes at a URL of the page's own server and answers the URL. */
export function serveMedia(name, bytes) {
  media.set(name, bytes);
  return `${base}media/${encodeURIComponent(name)}`;
}

function sendMedia(request, response, bytes) {
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? "");
  if (!range) {
    response.writeHead(200, { "content-type": "video/mp4", "accept-ranges": "bytes", "content-length": bytes.length });
    response.end(bytes);
    return;
  }
  const start = range[1] === "" ? Math.max(0, bytes.length - Number(range[2])) : Number(range[1]);
  const end = range[1] !== "" && range[2] !== "" ? Math.min(Number(range[2]), bytes.length - 1) : bytes.length - 1;
  response.writeHead(206, {
    "content-type": "video/mp4",
    "accept-ranges": "bytes",
    "content-range": `bytes ${start}-${end}/${bytes.length}`,
    "content-length": end - start + 1,
  });
  response.end(bytes.subarray(start, end + 1));
}

export async function startBrowser() {
  server = createServer((request, response) => {
    const path = normalize(new URL(request.url, "http://x").pathname);
    if (path.startsWith("/media/")) {
      const bytes = media.get(decodeURIComponent(path.slice("/media/".length)));
      if (bytes) sendMedia(request, response, bytes);
      else response.writeHead(404).end();
      return;
    }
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
}

export async function stopBrowser() {
  await browser?.close();
  server?.close();
}

// Silence as 8 kHz 8-bit mono PCM in a WAV stream, which this Chromium plays under any name.
export function wav(seconds) {
  const bytes = 8000 * seconds;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "latin1");
  header.writeUInt32LE(36 + bytes, 4);
  header.write("WAVEfmt ", 8, "latin1");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 24);
  header.writeUInt32LE(8000, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write("data", 36, "latin1");
  header.writeUInt32LE(bytes, 40);
  return Buffer.concat([header, Buffer.alloc(bytes, 0x80)]);
}

export function item(id, extra = {}) {
  return {
    id, path: `/media/${id}`, name: id, kind: "image", width: 4000, height: 3000, frame_count: 0, fps: 0,
    duration_seconds: 0, preview_data_url: "", probe_status: "ready", hdr_format: "", audio_warning: "", error: "",
    selected: false, ...extra,
  };
}

export function settings(extra = {}) {
  return {
    interface_scale: 100, batch_mode: false, task: "upscale", selected_model_id: "", selected_video_model_id: "frame_by_frame",
    preprocess_model_id: "", custom_model_path: "", output_scale: 4, output_directory: "/out", output_format: "png",
    preserve_metadata: true, jpeg_quality: 95, device_id: "cpu", tile_size: 256, halo: 32, precision: "fp32",
    safe_memory: false, deflicker: false, deflicker_window: 3, video_container: "mp4", video_codec: "auto",
    external_ffmpeg_path: "", video_hdr_mode: "tone_map", video_crf: 18, anonymous_update_count: false,
    enable_face_model: false, face_fidelity: 70, enable_live_preview: true, allow_unsafe_pickle_model: false,
    quality: "quick", content: "photo", fixes: [], preset_pins: {}, edit_model_id: "", edit_max_dimension: 1024,
    edit_steps: 0, edit_seed: 42, ...extra,
  };
}

export function snapshot(change = () => {}) {
  const s = {
    app_version: "9.9.9-test",
    protocol_version: 1,
    catalog: structuredClone(catalog),
    media: [item("a.png", { selected: true }), item("b.png")],
    jobs: [
      { id: "j1", media_id: "a.png", media_name: "a.png", media_kind: "image", status: "completed", progress: 100,
        output_path: "/out/a_x4.png", error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0 },
    ],
    settings: settings(),
    recipes: [],
    capabilities: { devices: [{ id: "cpu", type: "cpu", name: "CPU", total_memory: 0 }], system_memory_pressure_level: "unknown" },
    engine: null,
    runtime: { worker: "ready", active_job_id: "", status_title: "Ready", status_detail: "Engine ready.", progress: 0,
      result_preview_data_url: "", download_model_id: "", download_progress: 0 },
    latest_benchmark: null,
    edit: { models: [], runtime_path: "" },
  };
  change(s);
  return s;
}

/** Installs catalog models in a snapshot by id. */
export function install(s, ...ids) {
  for (const model of [...s.catalog.models, ...s.catalog.video_models]) if (ids.includes(model.model_id)) model.installed = true;
  return s;
}

const WAIT_LIMIT_MS = 180_000;

// The welcome card floats over the stage until it is dismissed; only its own tests keep it.
// With `clock` the page's timers run on a clock the test may pause (page.clock), from the start.
export async function open({ width = 1380, height = 860, preview = false, answers = {}, welcome = false, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  // Every wait is for something the test asserts; the deadline only ends a test that would
  // otherwise hang, so it is generous enough for a busy two-core machine.
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  const config = {
    preview,
    answers: { bootstrap: snapshot(), get_snapshot: snapshot(), take_launch_intents: [], save_settings: null, ...answers },
  };
  if (!welcome) await page.addInitScript(() => localStorage.setItem("brivane.welcome.seen", "1"));
  await page.addInitScript(`window.__fakeConfig = ${JSON.stringify(config)};\n${fakeNative}`);
  if (clock) await page.clock.install();
  await page.goto(base);
  return { page, context, errors };
}

export const dialog = (page) => page.getByRole("dialog");
export const callsOf = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);

/** Waits until the start-up sequence has finished with the desktop bridge. */
export const loaded = (page) => page.waitForFunction(() => document.documentElement.dataset.bridge?.startsWith("ok"));

/**
 * Records where each click lands from now on: the label (else the text) of the button it reached,
 * else the class of the element it went to. A drag that captured the pointer sends its click to
 * the element holding the capture.
 */
export const recordClicks = (page) =>
  page.evaluate(() => {
    window.__clicked = [];
    document.addEventListener(
      "click",
      (event) => {
        const button = event.target.closest("button");
        window.__clicked.push(button ? (button.getAttribute("aria-label") ?? button.textContent) : event.target.className);
      },
      true,
    );
  });

/** Clicks at the middle of a box and answers where the click landed (see `recordClicks`). */
export async function clickAt(page, at) {
  const count = await page.evaluate(() => window.__clicked.length);
  await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
  await page.waitForFunction((n) => window.__clicked.length > n, count);
  return page.evaluate(() => window.__clicked.at(-1));
}
