// The preview stage in the real window with the stand-in engine: an image upscaled there shows
// its original and its result side by side, split by the before/after line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { attachPage, installProbe, makeHome, sleep, startProgram, until, writePng } from "./program.mjs";

const clickButton = (name) => `(() => {
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)});
  if (!button || button.disabled) return false;
  button.click();
  return true;
})()`;

// What the stage shows: the split line's value text and whether both pictures have loaded.
const stageState = `(() => {
  const slider = document.querySelector('[role=slider][aria-label="Before and after comparison"]');
  const source = document.querySelector(".picture img.source");
  const result = document.querySelector(".picture img.result");
  const views = [...document.querySelectorAll('[role=radiogroup][aria-label="Comparison view"] [role=radio]')];
  return {
    valueText: slider?.getAttribute("aria-valuetext") ?? null,
    source: source?.complete ? source.naturalWidth : 0,
    result: result?.complete ? result.naturalWidth : 0,
    clip: result?.style.clipPath ?? "",
    views: views.map((v) => v.textContent.trim() + (v.getAttribute("aria-checked") === "true" ? "*" : "")),
  };
})()`;

test("a finished image shows its before/after split", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const data = join(home, ".local/share/Brivane");
  mkdirSync(join(data, "models"), { recursive: true });
  // The library counts a model as installed by its file's exact size; the stand-in ignores its bytes.
  const model = join(data, "models/4xNomosUni_span_multijpg.pth");
  writeFileSync(model, "");
  truncateSync(model, 4_546_346);
  const picture = join(home, "picture.png");
  writePng(picture, 32, 24);
  const output = join(home, "out");
  mkdirSync(output);

  const app = await startProgram(home);
  let client;
  try {
    const page = await attachPage(app);
    client = page.client;
    const { evaluate } = page;
    await until("the start-up", 30_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
    await evaluate(installProbe);
    await until("the channel's description", 10_000, () => evaluate("!!window.__probe.info"));
    const invoke = async (name, args) => {
      const id = `t${Math.random()}`;
      await evaluate(`window.__probe.call("invoke", ${JSON.stringify([id, name, JSON.stringify(args)])})`);
      const reply = await until(`the reply to ${name}`, 15_000, () => evaluate(`window.__probe.replies[${JSON.stringify(id)}] ?? null`));
      assert.equal(reply.ok, true, `${name}: ${reply.payload}`);
      return JSON.parse(reply.payload);
    };

    // Nothing selected yet: the drop well fills the stage.
    assert.ok(await evaluate(`!!document.querySelector('button[aria-label^="Add photos or videos"]')`));
    const stored = (await invoke("get_snapshot", {})).settings;
    await invoke("save_settings", { settings: { ...stored, output_directory: output } });
    await invoke("add_media", { paths: [picture], replace: false });
    await until("the probed picture on the stage", 30_000, async () => (await evaluate(stageState)).source > 0);
    // Before any result there is nothing to compare.
    assert.equal((await evaluate(stageState)).valueText, null);

    await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
    await until("the start button", 30_000, () => evaluate(clickButton("Upscale selected")));
    const job = await until("the completed job", 60_000, async () => {
      const jobs = (await invoke("get_snapshot", {})).jobs;
      return jobs.find((j) => j.status === "completed" || j.status === "failed") ?? null;
    });
    assert.equal(job.status, "completed", job.error);

    const shown = await until("the before/after split", 30_000, async () => {
      const state = await evaluate(stageState);
      return state.valueText && state.result > 0 ? state : null;
    });
    assert.equal(shown.valueText, "50% enhanced");
    assert.equal(shown.clip, "inset(0px 0px 0px 50%)");
    assert.deepEqual(shown.views, ["Original", "Split*", "Enhanced"]);
    // The result is the upscaled picture, not the original again.
    assert.ok(shown.result > shown.source, `result ${shown.result} px wide, source ${shown.source} px`);

    await evaluate("window.close()");
    const ended = await Promise.race([app.exited, sleep(20_000).then(() => null)]);
    assert.ok(ended, "the program did not exit after its window closed");
  } catch (error) {
    error.message += `\n--- program output ---\n${app.output()}`;
    throw error;
  } finally {
    if (client) await client.close().catch(() => {});
    app.kill();
    rmSync(home, { recursive: true, force: true });
  }
});
