// The Enhance inspector in the real window with the stand-in engine: an added image, the task
// chosen with a click, Quick saved with its model, and "Upscale selected" writing the output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { clickButton, installQuickModel, makeHome, until, upscaleSelected, useOutputFolder, withProgram } from "./program.mjs";

// A small uncompressed 24-bit image that the stand-in engine decodes.
function bitmap(width, height) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const data = Buffer.alloc(54 + row * height);
  data.write("BM", 0);
  data.writeUInt32LE(data.length, 2);
  data.writeUInt32LE(54, 10);
  data.writeUInt32LE(40, 14);
  data.writeInt32LE(width, 18);
  data.writeInt32LE(height, 22);
  data.writeUInt16LE(1, 26);
  data.writeUInt16LE(24, 28);
  data.writeUInt32LE(row * height, 34);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) data.set([x * 16, y * 20, 128], 54 + y * row + x * 3);
  return data;
}

test("Quick is chosen and saved, and Upscale selected writes the output", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  installQuickModel(home);
  const picture = join(home, "picture.bmp");
  writeFileSync(picture, bitmap(16, 12));
  const output = join(home, "out");
  mkdirSync(output);

  try {
    await withProgram(home, async ({ evaluate, invoke }) => {
      await useOutputFolder(invoke, output);
      await invoke("add_media", { paths: [picture], replace: false });
      await until("the probed image in the media list", 30_000, () =>
        evaluate(`document.body.innerText.includes("16 × 12 · 0.0 MP")`),
      );

      // With no task yet the inspector asks for one; the Upscale button applies Quick.
      await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
      const saved = await until("the saved Quick model", 15_000, async () => {
        const settings = (await invoke("get_snapshot", {})).settings;
        return settings.selected_model_id ? settings : null;
      });
      assert.equal(saved.task, "upscale");
      assert.equal(saved.quality, "quick");
      assert.equal(saved.selected_model_id, "span_photo_x4");
      assert.equal(saved.output_scale, 4);
      assert.equal(saved.output_directory, output);
      assert.equal(await evaluate(`document.querySelector("[data-testid=inspector-summary]").textContent`), "Quick · Photo");

      const job = await upscaleSelected(evaluate, invoke);
      assert.equal(job.status, "completed", job.error);
      assert.ok(existsSync(job.output_path), `no output at ${job.output_path}`);
      assert.ok(job.output_path.startsWith(output));
      assert.ok(readFileSync(job.output_path).length > 0);
      await until("Reveal and Open", 15_000, () =>
        evaluate(`["Reveal", "Open"].every((n) => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === n))`),
      );
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
