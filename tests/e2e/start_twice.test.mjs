// Start pressed twice at the same spot 0.4 s apart, as a double click or an impatient user does,
// in the real window with the stand-in engine: by the second press the start button has turned
// into "Cancel queue" under the pointer, and the job still runs to completion, for each task.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  clickButton, installQuickModel, makeHome, pageControls, probeInvoke, root, sleep, startDriver, startProgram, until,
  useOutputFolder, withAttached, writePng,
} from "./program.mjs";

// The smallest editing model, as sparse files of its exact sizes: the library checks no more.
const EDIT_MODEL = "flux2_klein_4b_q4_0";
async function installEditModel(home) {
  const models = JSON.parse(readFileSync(join(root, "src/editing/builtin_edit_models.json"), "utf8"));
  const model = models.find((m) => m.model_id === EDIT_MODEL);
  const folder = join(home, ".local/share/Brivane/models", model.family);
  mkdirSync(folder, { recursive: true });
  for (const file of model.files) {
    writeFileSync(join(folder, file.filename), "");
    truncateSync(join(folder, file.filename), file.size_bytes);
  }
  // The task, the model and the device chosen before the window opens, as a returning user has them.
  const driver = startDriver(home);
  const stored = (await driver.send("get_snapshot")).settings;
  await driver.send("save_settings", { settings: { ...stored, task: "edit", edit_model_id: EDIT_MODEL, device_id: "cuda:0" } });
  await driver.close();
}

const tasks = [
  {
    start: "Upscale selected",
    env: {},
    install: installQuickModel,
    choose: async (evaluate) => {
      await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
    },
  },
  {
    start: "Edit selected",
    // Editing needs a GPU; the stand-in reports one when asked.
    env: { BRIVANE_FAKE_ENGINE_DEVICES: "cpu,cuda:0" },
    install: installEditModel,
    choose: async (evaluate) => {
      await until("the prompt field", 30_000, () =>
        evaluate(`(() => {
          const field = document.querySelector("textarea");
          if (!field) return false;
          field.value = "an orange sky";
          field.dispatchEvent(new Event("input", { bubbles: true }));
          return true;
        })()`),
      );
    },
  },
];

for (const { start, env, install, choose } of tasks) {
  test(`"${start}" pressed twice 0.4 s apart runs its job to completion`, { timeout: 240_000 }, async () => {
    assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
    const home = makeHome();
    await install(home);
    const picture = join(home, "picture.png");
    // Two tiles of 256 pixels (an edit: four steps), each followed by a 0.7 s pause: the job still
    // runs at the second press, and a cancel then would stop it at the next tile or step.
    writePng(picture, 300, 100);
    const output = join(home, "out");
    mkdirSync(output);
    try {
      const app = await startProgram(home, [], { BRIVANE_FAKE_ENGINE_TILE_DELAY_MS: "700", ...env });
      await withAttached(app, async ({ client, evaluate }) => {
        await until("the start-up", 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
        const invoke = await probeInvoke(evaluate);
        await useOutputFolder(invoke, output);
        await invoke("add_media", { paths: [picture], replace: false });
        await until("the probed picture", 30_000, async () => (await invoke("get_snapshot")).media[0]?.probe_status === "ready");
        await choose(evaluate, invoke);

        const ui = pageControls(client);
        const [button] = await until(`"${start}" enabled`, 60_000, async () => {
          const found = await ui.find("button", start);
          return found.length === 1 && !ui.property(found[0], "disabled") ? found : null;
        });
        const { model } = await client.DOM.getBoxModel({ backendNodeId: button.backendDOMNodeId });
        const [x1, y1, , , x3, y3] = model.border;
        const at = { x: (x1 + x3) / 2, y: (y1 + y3) / 2 };
        // The pointer stays where it is between the presses, as in a double click. Each press
        // carries the time it is made, as the system's input does: a busy window may take it later.
        const pressAt = async (ms) => {
          const press = { ...at, button: "left", clickCount: 1, timestamp: ms / 1000 };
          await client.Input.dispatchMouseEvent({ type: "mousePressed", ...press });
          await client.Input.dispatchMouseEvent({ type: "mouseReleased", ...press });
        };
        await client.Input.dispatchMouseEvent({ type: "mouseMoved", ...at });
        const first = Date.now();
        const pressed = pressAt(first);
        await sleep(400); // the input under test: the second press of a double click
        await pressed;
        await pressAt(first + 400);

        const jobs = await until("the job's end", 120_000, async () => {
          const list = (await invoke("get_snapshot")).jobs;
          return list.length > 0 && list.every((j) => !["queued", "starting", "running", "cancelling"].includes(j.status)) ? list : null;
        });
        assert.equal(jobs.length, 1, JSON.stringify(jobs));
        assert.equal(jobs[0].status, "completed", jobs[0].error);
        const received = readFileSync(join(home, "engine.log"), "utf8");
        assert.doesNotMatch(received, /cancel_request/, "the engine was told to cancel");
      });
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
}
