// Page tests of small views in the side panes: the media row's remove cross while a job runs,
// the fix chips of the video task, and the video memory panel's capacity line.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { item, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const both = (s) => ({ bootstrap: s, get_snapshot: s });
const opacity = (locator) => locator.evaluate((node) => getComputedStyle(node).opacity);

describe("the side panes", () => {
  test("a row's remove cross is dimmed under the pointer while a job runs, and drawn in full otherwise", async () => {
    for (const [running, expected] of [
      [true, "0.38"],
      [false, "1"],
    ]) {
      const s = snapshot((x) => {
        if (!running) return;
        x.runtime.active_job_id = "job-1";
        x.jobs.unshift({ ...x.jobs[0], id: "job-1", media_id: "b.png", status: "running", output_path: "" });
      });
      const { page, context } = await open({ answers: both(s) });
      await loaded(page);
      const remove = page.getByRole("button", { name: "Remove b.png" });
      assert.equal(await remove.isDisabled(), running);
      await page.getByRole("listitem").filter({ hasText: "b.png" }).hover();
      await page.waitForFunction(
        (want) => getComputedStyle(document.querySelector("[aria-label='Remove b.png']")).opacity === want,
        expected,
      );
      assert.equal(await opacity(remove), expected, running ? "while a job runs" : "idle");
      await context.close();
    }
  });

  test("in the Video task the image fixes are off and disabled, saying why; Faces keeps its own rule", async () => {
    const s = snapshot((x) => {
      x.media = [item("v.mp4", { kind: "video", width: 640, height: 360, selected: true })];
      x.jobs = [];
      x.settings = settings({ task: "video", selected_model_id: "span_photo_x4", fixes: ["noise"] });
    });
    const { page, context } = await open({ answers: both(s) });
    await loaded(page);
    const chips = page.getByRole("group", { name: "Fix first" });
    for (const name of ["Noise", "JPEG artifacts", "Blur"]) {
      const chip = chips.getByRole("button", { name });
      assert.equal(await chip.isDisabled(), true, name);
      assert.equal(await chip.getAttribute("aria-pressed"), "false", name);
      assert.equal(await chip.getAttribute("title"), "Fixes apply to images only.", name);
    }
    assert.notEqual(await chips.getByRole("button", { name: "Faces" }).getAttribute("title"), "Fixes apply to images only.");
    await context.close();

    // The same settings on a picture: the chips work and show the stored fix.
    const image = snapshot((x) => (x.settings = settings({ task: "upscale", selected_model_id: "span_photo_x4", fixes: ["noise"] })));
    const opened = await open({ answers: both(image) });
    await loaded(opened.page);
    const noise = opened.page.getByRole("group", { name: "Fix first" }).getByRole("button", { name: "Noise" });
    assert.equal(await noise.isDisabled(), false);
    assert.equal(await noise.getAttribute("aria-pressed"), "true");
    await opened.context.close();
  });

  test("the memory panel puts a space between the device's capacity and the next sentence", async () => {
    const s = snapshot((x) => {
      x.media = [item("v.mp4", { kind: "video", width: 640, height: 360, selected: true })];
      x.jobs = [];
      x.capabilities.devices = [{ id: "cuda:0", type: "cuda", name: "RTX 4070", total_memory: 12 * 1024 ** 3, free_memory: 0 }];
      x.settings = settings({ task: "video", device_id: "cuda:0", selected_video_model_id: "seedvr2_3b", quality: "custom" });
    });
    const { page, context } = await open({ answers: both(s) });
    await loaded(page);
    await page
      .getByText("12.00 GiB device capacity. Capacity is not a guarantee that a clip fits; output dimensions and clip length also matter.", { exact: true })
      .waitFor();
    await context.close();
  });
});
