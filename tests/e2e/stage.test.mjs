// The preview stage in the real window with the stand-in engine: an image upscaled there shows
// its original and its result side by side, split by the before/after line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { installQuickModel, makeHome, until, upscaleSelected, useOutputFolder, withProgram, writePng } from "./program.mjs";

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
  installQuickModel(home);
  const picture = join(home, "picture.png");
  writePng(picture, 32, 24);
  const output = join(home, "out");
  mkdirSync(output);

  try {
    await withProgram(home, async ({ evaluate, invoke }) => {
      // Nothing selected yet: the drop well fills the stage.
      assert.ok(await evaluate(`!!document.querySelector('button[aria-label^="Add photos or videos"]')`));
      await useOutputFolder(invoke, output);
      await invoke("add_media", { paths: [picture], replace: false });
      await until("the probed picture on the stage", 30_000, async () => (await evaluate(stageState)).source > 0);
      // Before any result there is nothing to compare.
      assert.equal((await evaluate(stageState)).valueText, null);

      const job = await upscaleSelected(evaluate, invoke);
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
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
