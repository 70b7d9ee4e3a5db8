// Starting the window with 1,000 media items in the store, against starting it with an empty
// store, in the same run: the time from process start until the media pane shows the stored
// list (start-up finished and the count reads the number of items), the page's JavaScript heap
// once it shows it (after a garbage collection), and the size of the snapshot the page reads.
// The figure that counts is the ratio of the two times. Needs a display: scripts/bench runs it
// under a virtual one.
//
//   node bench/window_start.mjs [runs]     runs of each case, alternating (default 3)
import { rmSync } from "node:fs";
import {
  installProbe,
  makeHome,
  seedPictures,
  sleep,
  startProgram,
  until,
  withAttached,
  writePng,
} from "../tests/e2e/program.mjs";

const items = 1000;
const runs = Number(process.argv[2] ?? 3);
if (!process.env.DISPLAY) {
  console.error("window_start: needs a display (run it under xvfb-run)");
  process.exit(2);
}

// A store with `count` probed pictures, made through the headless driver (the window would
// otherwise probe them itself while it is being measured).
async function seededHome(count) {
  const home = makeHome();
  if (count > 0) await seedPictures(home, count, (path, i) => writePng(path, 320 + (i % 7) * 16, 240 + (i % 5) * 16));
  return home;
}

// One start: milliseconds to the shown list, heap bytes, snapshot bytes.
async function measure(home, count) {
  const started = performance.now();
  const app = await startProgram(home);
  return withAttached(app, async (page) => {
    const { client } = page;
    const shown = `(() => {
      if (document.querySelector(".app-shell.booting")) return false;
      const count = document.querySelector("[data-testid=media-count]")?.textContent ?? "";
      const rows = document.querySelectorAll('[aria-label="Media items"] > li').length;
      return ${count} === 0 ? count === "" && rows === 0 : count === "${count}" && rows === ${count};
    })()`;
    // Polled as often as the protocol answers, so the figure is close to the moment it showed.
    const deadline = Date.now() + 120_000;
    while (!(await page.evaluate(shown))) {
      if (Date.now() > deadline) throw new Error(`the list of ${count} never showed`);
      await sleep(5);
    }
    const elapsed = performance.now() - started;

    await client.HeapProfiler.collectGarbage();
    await client.Performance.enable();
    const { metrics } = await client.Performance.getMetrics();
    const heap = metrics.find((m) => m.name === "JSHeapUsedSize").value;

    await page.evaluate(installProbe);
    await until("the channel's description", 10_000, () => page.evaluate("!!window.__probe.info"));
    await page.evaluate(`window.__probe.call("invoke", ["size", "get_snapshot", "{}"])`);
    const reply = await until("the snapshot", 30_000, () => page.evaluate("window.__probe.replies.size ?? null"));
    const snapshotBytes = Buffer.byteLength(reply.payload);

    await page.evaluate("window.close()");
    await Promise.race([app.exited, sleep(20_000)]);
    return { elapsed, heap, snapshotBytes };
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mb = (bytes) => `${(bytes / 1e6).toFixed(2)} MB`;

const homes = { empty: await seededHome(0), full: await seededHome(items) };
try {
  const results = { empty: [], full: [] };
  for (let run = 0; run < runs; run++) {
    results.empty.push(await measure(homes.empty, 0));
    results.full.push(await measure(homes.full, items));
  }
  const summary = (list) => ({
    ms: median(list.map((r) => r.elapsed)),
    heap: median(list.map((r) => r.heap)),
    snapshot: median(list.map((r) => r.snapshotBytes)),
  });
  const empty = summary(results.empty);
  const full = summary(results.full);
  console.log(`runs of each: ${runs} (medians)`);
  console.log(`| store | to the shown list | JS heap | snapshot |`);
  console.log(`|---|---|---|---|`);
  console.log(`| empty | ${empty.ms.toFixed(0)} ms | ${mb(empty.heap)} | ${mb(empty.snapshot)} |`);
  console.log(`| ${items} items | ${full.ms.toFixed(0)} ms | ${mb(full.heap)} | ${mb(full.snapshot)} |`);
  console.log(`every run (ms): empty ${results.empty.map((r) => r.elapsed.toFixed(0)).join(", ")}; ` +
    `${items} items ${results.full.map((r) => r.elapsed.toFixed(0)).join(", ")}`);
  console.log(`time ratio (${items} items / empty): ${(full.ms / empty.ms).toFixed(2)} (target at most 2)`);
  console.log(`heap ratio (${items} items / empty): ${(full.heap / empty.heap).toFixed(2)}`);
} finally {
  for (const home of Object.values(homes)) rmSync(home, { recursive: true, force: true });
}
