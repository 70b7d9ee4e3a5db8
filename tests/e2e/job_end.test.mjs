// Jobs that end without an outcome from the engine, in the real window with the stand-in engine:
// an engine that stops in the middle of a job, and a window closed during one. The page shows
// such a job as it shows a failed one, on its item and in the status bar, with the stored
// reason, and its live tiles leave the stage.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  clickButton, closeWindow, installQuickModel, makeHome, probeInvoke, startProgram, until, useOutputFolder, withAttached, writePng,
} from "./program.mjs";

// What the window shows of picture.png's job: the status bar, the picture's row, and whether
// live tiles are drawn on the stage.
const shown = `(() => {
  const text = (node) => node?.textContent.replace(/\\s+/g, " ").trim() ?? "";
  const row = [...document.querySelectorAll('[aria-label="Media items"] li')].find((li) => li.textContent.includes("picture.png"));
  return {
    title: text(document.querySelector("[data-testid=status-title]")),
    detail: text(document.querySelector("[data-testid=status-detail]")),
    row: text(row),
    tiles: document.querySelector(".progressive.shown") !== null,
  };
})()`;

// The program on `home`, its start-up finished, with `invoke` through the probe.
async function attached(app, body) {
  return withAttached(app, async ({ evaluate }) => {
    await until("the start-up", 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
    const invoke = await probeInvoke(evaluate);
    return body({ evaluate, invoke });
  });
}

// Adds the picture, chooses Upscale and starts it with a click, as a user would; answers once
// the job runs and, when `tiles`, once its first tile is drawn on the stage.
async function startPicture(evaluate, invoke, picture, output, tiles) {
  await useOutputFolder(invoke, output);
  await invoke("add_media", { paths: [picture], replace: false });
  await until("the probed picture", 30_000, async () => (await invoke("get_snapshot")).media[0]?.probe_status === "ready");
  await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
  await until("the start button", 30_000, () => evaluate(clickButton("Upscale selected")));
  if (!tiles) return;
  await until("the job running with its first tile on the stage", 60_000, async () => {
    const { jobs } = await invoke("get_snapshot");
    return jobs[0]?.status === "running" && (await evaluate(shown)).tiles;
  });
}

// Waits until the back end has a new engine up after the job was interrupted, then until the
// page shows the job as failed with its stored reason; answers that reason.
async function interruptionShown(evaluate, invoke) {
  const job = await until("the job interrupted and a new engine ready", 60_000, async () => {
    const { jobs, runtime } = await invoke("get_snapshot");
    return jobs[0]?.status === "interrupted" && runtime.worker === "ready" && runtime.status_title === "Ready" ? jobs[0] : null;
  });
  assert.ok(job.error, "the interrupted job stores no reason");
  const page = await until("the interruption on the page", 30_000, async () => {
    const state = await evaluate(shown);
    return state.title === "Could not finish" && state.row.includes(job.error) ? state : null;
  }).catch(async (error) => {
    error.message += `\nthe page shows ${JSON.stringify(await evaluate(shown))}`;
    throw error;
  });
  assert.equal(page.detail, job.error);
  assert.match(page.row, /Interrupted/);
  assert.equal(page.tiles, false, "the interrupted job's tiles are still on the stage");
  return job.error;
}

// The process id of the engine started last, from the stand-in's log.
function lastEnginePid(home) {
  const started = readFileSync(join(home, "engine.log"), "utf8").split("\n").filter((line) => line.startsWith("started "));
  return Number(started.at(-1)?.split(" ")[1]);
}

function fixture() {
  const home = makeHome();
  installQuickModel(home);
  // Six tiles of 256 pixels: the job is still running well after its first.
  const picture = join(home, "picture.png");
  writePng(picture, 768, 512);
  const output = join(home, "out");
  mkdirSync(output);
  return { home, picture, output };
}

const engineStops = [
  {
    name: "stops on its own after its first tile",
    env: { BRIVANE_FAKE_ENGINE_MODE: "crash-mid-job" },
    stop: () => {},
    reason: /exit code: 1/,
  },
  {
    name: "is killed while its first tile is on the stage",
    env: { BRIVANE_FAKE_ENGINE_TILE_DELAY_MS: "5000" },
    stop: (home) => process.kill(lastEnginePid(home), "SIGKILL"),
    reason: /SIGKILL/,
  },
];

for (const { name, env, stop, reason } of engineStops) {
  test(`a job whose engine ${name} is shown as failed, on its item and in the status, once a new engine is up`, { timeout: 240_000 }, async () => {
    assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
    const { home, picture, output } = fixture();
    try {
      await attached(await startProgram(home, [], env), async ({ evaluate, invoke }) => {
        // The crash comes too soon after the first tile to look for it on the stage.
        await startPicture(evaluate, invoke, picture, output, !env.BRIVANE_FAKE_ENGINE_MODE);
        stop(home);
        assert.match(await interruptionShown(evaluate, invoke), reason);
      });
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
}

test("a job whose window was closed during it is shown as failed at the next start", { timeout: 240_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const { home, picture, output } = fixture();
  try {
    const first = await startProgram(home, [], { BRIVANE_FAKE_ENGINE_TILE_DELAY_MS: "5000" });
    await attached(first, async ({ evaluate, invoke }) => {
      await startPicture(evaluate, invoke, picture, output, true);
      await closeWindow(first, evaluate);
    });
    await attached(await startProgram(home), async ({ evaluate, invoke }) => {
      assert.equal(await interruptionShown(evaluate, invoke), "The desktop host stopped before the job finished.");
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
