// The Enhance inspector in the real window with the stand-in engine: an added image, the task
// chosen with a click, Quick saved with its model, and "Upscale selected" writing the output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { attachPage, installProbe, makeHome, sleep, startProgram, until } from "./program.mjs";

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

const clickButton = (name) => `(() => {
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)});
  if (!button || button.disabled) return false;
  button.click();
  return true;
})()`;

test("Quick is chosen and saved, and Upscale selected writes the output", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const data = join(home, ".local/share/Brivane");
  mkdirSync(join(data, "models"), { recursive: true });
  // The library counts a model as installed by its file's exact size; the stand-in ignores its bytes.
  const model = join(data, "models/4xNomosUni_span_multijpg.pth");
  writeFileSync(model, "");
  truncateSync(model, 4_546_346);
  const picture = join(home, "picture.bmp");
  writeFileSync(picture, bitmap(16, 12));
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

    // The output folder as the Advanced settings' folder dialog would set it.
    const stored = (await invoke("get_snapshot", {})).settings;
    await invoke("save_settings", { settings: { ...stored, output_directory: output } });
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

    await until("the start button", 30_000, () => evaluate(clickButton("Upscale selected")));
    const job = await until("the completed job", 60_000, async () => {
      const jobs = (await invoke("get_snapshot", {})).jobs;
      return jobs.find((j) => j.status === "completed" || j.status === "failed") ?? null;
    });
    assert.equal(job.status, "completed", job.error);
    assert.ok(existsSync(job.output_path), `no output at ${job.output_path}`);
    assert.ok(job.output_path.startsWith(output));
    assert.ok(readFileSync(job.output_path).length > 0);
    await until("Reveal and Open", 15_000, () =>
      evaluate(`["Reveal", "Open"].every((n) => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === n))`),
    );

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
