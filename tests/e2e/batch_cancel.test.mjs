// A batch of short jobs in the real window with the stand-in engine: "Cancel queue" stays one
// control from the batch's start to its end, so one press on it 0.3 s after a job change, where
// the control of a window that tore it down between the jobs would still be settling, cancels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  clickButton, installQuickModel, makeHome, pageControls, probeInvoke, sleep, startProgram, until, useOutputFolder,
  withAttached, writePng,
} from "./program.mjs";

const COUNT = 5;
const IN_FLIGHT = ["queued", "starting", "running", "cancelling"];

test("one press on Cancel queue 0.3 s after a job change cancels the batch", { timeout: 300_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  installQuickModel(home);
  const folder = join(home, "media");
  mkdirSync(folder);
  const pictures = [];
  for (let i = 0; i < COUNT; i++) {
    pictures.push(join(folder, `picture-${i}.png`));
    // Two tiles, each followed by a 0.4 s pause: a job of about a second.
    writePng(pictures[i], 300, 100);
  }
  const output = join(home, "out");
  mkdirSync(output);
  // The first job waits after its last tile until the gate exists, so that the Cancel control has
  // long been shown when the jobs change; the later jobs find the gate open.
  const gate = join(home, "gate");
  try {
    const app = await startProgram(home, [], {
      BRIVANE_FAKE_ENGINE_TILE_DELAY_MS: "400",
      BRIVANE_FAKE_ENGINE_JOB_GATE: gate,
    });
    await withAttached(app, async ({ client, evaluate }) => {
      await until("the start-up", 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
      const invoke = await probeInvoke(evaluate);
      await useOutputFolder(invoke, output);
      await invoke("add_media", { paths: pictures, replace: false });
      await until("the probed pictures", 60_000, async () => {
        const media = (await invoke("get_snapshot")).media;
        return media.length === COUNT && media.every((m) => m.probe_status === "ready");
      });
      await until("the task buttons", 30_000, () => evaluate(clickButton("Upscale")));
      await until("the scope switch", 30_000, () => evaluate(clickButton("Batch")));

      const ui = pageControls(client);
      await until(`"Start ${COUNT} items" enabled`, 60_000, async () => {
        const found = await ui.find("button", `Start ${COUNT} items`);
        return found.length === 1 && !ui.property(found[0], "disabled");
      });
      await ui.press("button", `Start ${COUNT} items`);
      const [cancel] = await until("Cancel queue", 60_000, async () => {
        const found = await ui.find("button", "Cancel queue");
        return found.length === 1 ? found : null;
      });
      // Past the moment in which a control that has just replaced Start ignores presses.
      await until("Cancel queue settled", 30_000, () =>
        evaluate(`[...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Cancel queue" && !b.hasAttribute("aria-disabled"))`),
      );
      const { model } = await client.DOM.getBoxModel({ backendNodeId: cancel.backendDOMNodeId });
      const [x1, y1, , , x3, y3] = model.border;
      const at = { x: (x1 + x3) / 2, y: (y1 + y3) / 2 };
      await client.Input.dispatchMouseEvent({ type: "mouseMoved", ...at });

      const started = `window.__probe.events.filter((e) => e.name === "worker-message" && e.payload.type === "job_started")`;
      const first = await until("the first job's start", 60_000, () => evaluate(`${started}[0]?.payload.data.job_id ?? null`));
      writeFileSync(gate, "");
      // The job change: the page hears the next job start.
      const changed = await evaluate(
        `new Promise((resolve) => {
          const look = () => {
            const next = ${started}.find((e) => e.payload.data.job_id !== ${JSON.stringify(first)});
            if (next) resolve(next.at);
            else setTimeout(look, 5);
          };
          look();
        })`,
        true,
      );
      // The press under test, made 0.3 s after the change; it carries that time, as the system's
      // input does, should the busy window take it later.
      const pressAt = changed + 300;
      await sleep(Math.max(0, pressAt - Date.now()));
      const press = { ...at, button: "left", clickCount: 1, timestamp: pressAt / 1000 };
      await client.Input.dispatchMouseEvent({ type: "mousePressed", ...press });
      await client.Input.dispatchMouseEvent({ type: "mouseReleased", ...press });

      const jobs = await until("the batch's end", 120_000, async () => {
        const list = (await invoke("get_snapshot")).jobs;
        return list.length > 0 && list.every((j) => !IN_FLIGHT.includes(j.status)) ? list : null;
      });
      const statuses = jobs.map((j) => j.status);
      assert.equal(jobs.length, COUNT, `the batch ran again: ${JSON.stringify(statuses)}`);
      assert.ok(statuses.includes("cancelled"), `nothing was cancelled: ${JSON.stringify(statuses)}`);
      assert.ok(statuses.filter((s) => s === "completed").length < COUNT, JSON.stringify(statuses));
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
