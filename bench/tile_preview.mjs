// A burst of 1,000 completed tile messages with JPEG tiles (a 4096 × 4096 output in 64-pixel
// tiles) fed to the built page at 200 per second in chromium, against the same burst while
// drawing is off (the selected item is not the job's, so the tiles are routed nowhere). Reports
// long tasks (PerformanceObserver "longtask", target none over 50 ms), the most draws ever
// pending (target at most 3), the tiles painted, and the main thread's busy time with drawing
// over that without, the figure that counts.
//
//   node bench/tile_preview.mjs [runs]     runs of each case, alternating (default 3)
import { Buffer } from "node:buffer";
import { item, loaded, open, snapshot, startBrowser, stopBrowser } from "../frontend/browser/harness.mjs";

const TILES = 1000;
const RATE = 200;
const OUTPUT = 4096;
const TILE = 64;
const runs = Number(process.argv[2] ?? 3);

const preview =
  "data:image/svg+xml;base64," +
  Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024"><rect width="100%" height="100%" fill="#357"/></svg>`,
  ).toString("base64");

function burstSnapshot(drawing) {
  return snapshot((s) => {
    s.media = [
      item("a.png", { selected: drawing, width: 1024, height: 1024, preview_data_url: preview }),
      item("b.png", { selected: !drawing, width: 1024, height: 1024, preview_data_url: preview }),
    ];
    s.jobs = [{ ...s.jobs[0], id: "j1", media_id: "a.png", status: "running", output_path: "" }];
    s.runtime.active_job_id = "j1";
    s.runtime.active_tile_size = 16;
  });
}

// Runs in the page: makes the tiles, watches long tasks and pending draws, then feeds the burst
// at the given rate from a timer that catches up on any it is late for.
const burst = async ({ tiles, rate, output, tile }) => {
  const jpegs = [];
  for (let i = 0; i < 8; i++) {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = tile;
    const context = canvas.getContext("2d");
    context.fillStyle = `hsl(${i * 45} 70% 50%)`;
    context.fillRect(0, 0, tile, tile);
    context.fillStyle = "#fff";
    context.fillText(String(i), 20, 36);
    const url = canvas.toDataURL("image/jpeg", 0.9);
    jpegs.push(url.slice(url.indexOf(",") + 1));
  }
  // The observer starts in a later task: the one that made the tiles is not the page's.
  await new Promise((resolve) => setTimeout(resolve, 100));
  return new Promise((resolve) => {
    // A tile across the edge of two of the preview's canvases is drawn into both: count it once.
    let painted = 0;
    let lastPainted = null;
    const drawImage = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      if (this.canvas.closest?.(".progressive") && args[0] !== lastPainted) {
        painted += 1;
        lastPainted = args[0];
      }
      return drawImage.apply(this, args);
    };
    const longTasks = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longTasks.push(entry.duration);
    });
    observer.observe({ type: "longtask" });
    let maxPending = 0;
    const samplePending = () => {
      const value = Number(document.querySelector(".progressive")?.dataset.pending ?? 0);
      if (value > maxPending) maxPending = value;
    };
    const watcher = new MutationObserver(samplePending);
    const host = document.querySelector(".progressive");
    if (host) watcher.observe(host, { attributes: true, attributeFilter: ["data-pending"] });

    const perRow = output / tile;
    let sent = 0;
    const started = performance.now();
    const timer = setInterval(() => {
      const due = Math.min(tiles, Math.floor(((performance.now() - started) * rate) / 1000) + 1);
      for (; sent < due; sent++) {
        window.__emit("worker-message", {
          type: "tile_update",
          data: {
            job_id: "j1",
            phase: "completed",
            stage_index: 0,
            frame_index: -1,
            output_x: (sent % perRow) * tile,
            output_y: Math.floor(sent / perRow) * tile,
            output_width: tile,
            output_height: tile,
            image_width: output,
            image_height: output,
            jpeg_base64: jpegs[sent % jpegs.length],
          },
        });
      }
      samplePending();
      if (sent < tiles) return;
      clearInterval(timer);
      // Let the last deliveries and draws settle before reading the figures.
      const settle = () => {
        samplePending();
        const pending = Number(document.querySelector(".progressive")?.dataset.pending ?? 0);
        if (pending > 0) return setTimeout(settle, 20);
        setTimeout(() => {
          observer.disconnect();
          watcher.disconnect();
          resolve({ longTasks, maxPending, painted, elapsed: performance.now() - started });
        }, 200);
      };
      settle();
    }, 1000 / rate);
  });
};

async function measure(drawing) {
  const s = burstSnapshot(drawing);
  const { page, context, errors } = await open({ width: 1380, height: 860, answers: { bootstrap: s, get_snapshot: s } });
  await loaded(page);
  // The engine's previews are JPEGs: swap the placeholder for one made here, through a refresh.
  await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1024;
    const context = canvas.getContext("2d");
    const gradient = context.createLinearGradient(0, 0, 1024, 1024);
    gradient.addColorStop(0, "#246");
    gradient.addColorStop(1, "#d97");
    context.fillStyle = gradient;
    context.fillRect(0, 0, 1024, 1024);
    const jpeg = canvas.toDataURL("image/jpeg", 0.85);
    const next = structuredClone(window.__fakeAnswers.get_snapshot);
    for (const media of next.media) media.preview_data_url = jpeg;
    window.__fakeAnswers.get_snapshot = next;
    window.__emit("state-changed");
  });
  await page.waitForFunction(() => document.querySelector(".picture img.source")?.src.startsWith("data:image/jpeg"));
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "TaskDuration").value;
  };
  const before = await busy();
  const result = await page.evaluate(burst, { tiles: TILES, rate: RATE, output: OUTPUT, tile: TILE });
  const after = await busy();
  await context.close();
  if (errors.length) throw errors[0];
  return { ...result, busy: (after - before) * 1000 };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

await startBrowser();
try {
  const results = { on: [], off: [] };
  for (let run = 0; run < runs; run++) {
    results.off.push(await measure(false));
    results.on.push(await measure(true));
  }
  const summary = (list) => ({
    busy: median(list.map((r) => r.busy)),
    longest: Math.max(0, ...list.flatMap((r) => r.longTasks)),
    over50: list.reduce((n, r) => n + r.longTasks.filter((d) => d > 50).length, 0),
    pending: Math.max(...list.map((r) => r.maxPending)),
    painted: median(list.map((r) => r.painted)),
    elapsed: median(list.map((r) => r.elapsed)),
  });
  const on = summary(results.on);
  const off = summary(results.off);
  console.log(`${TILES} completed tiles at ${RATE}/s, ${OUTPUT}×${OUTPUT} output, ${TILE}-px JPEG tiles; runs of each: ${runs} (medians)`);
  console.log(`| drawing | burst | main-thread busy | longest task | tasks over 50 ms | most draws pending | tiles painted |`);
  console.log(`|---|---|---|---|---|---|---|`);
  for (const [name, r] of [["off", off], ["on", on]]) {
    console.log(
      `| ${name} | ${r.elapsed.toFixed(0)} ms | ${r.busy.toFixed(0)} ms | ${r.longest.toFixed(0)} ms | ${r.over50} | ${r.pending} | ${r.painted} |`,
    );
  }
  console.log(`busy ratio (drawing on / off): ${(on.busy / off.busy).toFixed(2)}`);
  console.log(`| run | busy off | busy on | busy ratio | longest task | tasks over 50 ms | most draws pending | tiles painted |`);
  console.log(`|---|---|---|---|---|---|---|---|`);
  results.on.forEach((r, run) => {
    const o = results.off[run];
    const longest = Math.max(0, ...r.longTasks);
    const over = r.longTasks.filter((d) => d > 50).length;
    console.log(
      `| ${run + 1} | ${o.busy.toFixed(0)} ms | ${r.busy.toFixed(0)} ms | ${(r.busy / o.busy).toFixed(2)} | ${longest.toFixed(0)} ms | ${over} | ${r.maxPending} | ${r.painted} |`,
    );
  });
  console.log(`long tasks over 50 ms with drawing: ${on.over50} (target 0); most draws pending: ${on.pending} (target at most 3)`);
} finally {
  await stopBrowser();
}
