// Launch requests and native menu items on the page, with the fake native side.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, dialog, install, item, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const intent = (extra) => ({ files: [], preset: null, recipe: null, auto_start: false, ...extra });

describe("launch requests and the native menu", () => {
  test("of two requests in one answer, a refused first one shows one modal and the second is applied", async () => {
    const added = snapshot((s) => s.media.push(item("c.png")));
    const { page, context, errors } = await open({
      answers: {
        take_launch_intents: { each: [[intent({ files: ["/media/bad.heic"] }), intent({ files: ["/media/c.png"] })], []] },
        add_media: { each: [{ refuse: "unsupported media file type" }, null] },
        get_snapshot: added,
        select_media: null,
      },
    });
    // The refusal shows during start-up, so the page reports it instead of a clean start.
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "select_media"));
    assert.deepEqual(
      (await callsOf(page, "add_media")).map((c) => c.args.paths),
      [["/media/bad.heic"], ["/media/c.png"]],
    );
    assert.deepEqual((await callsOf(page, "select_media")).map((c) => c.args.id), ["c.png"]);
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "save_settings"));
    assert.equal(await dialog(page).count(), 1);
    await dialog(page).getByText("Could not open requested media").waitFor();
    await dialog(page).getByText("unsupported media file type").waitFor();
    await page.getByText("c.png", { exact: true }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a menu item from the native side opens the model library", async () => {
    const { page, context } = await open();
    await loaded(page);
    await page.evaluate(() => window.__emit("native-menu-action", "view.models"));
    await page.getByRole("dialog", { name: "Model library" }).waitFor();
    await context.close();
  });

  // A recipe stored without output settings, as the snapshot sends it: empty text and nulls.
  const bare = {
    id: "r-bare", name: "Bare Half", task: "upscale", model_id: "span_photo_x4", output_scale: 2, tile_size: 256, halo: 32,
    precision: "fp32", safe_memory: false, video_model_id: "", custom_model_path: "", output_format: "", preserve_metadata: null,
    jpeg_quality: null, deflicker: null, deflicker_window: null, video_container: "", video_codec: "", video_hdr_mode: "tone_map",
    video_target_resolution: 0, video_low_memory: true, video_crf: null, enable_face_model: null, face_fidelity: null,
    stages: [{ kind: "upscale", model_id: "span_photo_x4" }], quality: "", content: "", fixes: [],
  };
  const current = { output_format: "webp", preserve_metadata: false, jpeg_quality: 80, video_container: "mkv", video_codec: "hevc", video_crf: 22, content: "art" };
  for (const [way, answers, act] of [
    ["its row", {}, (page) => page.getByRole("button", { name: /^Bare Half/ }).click()],
    ["the Presets menu", {}, (page) => page.evaluate(() => window.__emit("native-menu-action", "preset.recipe.r-bare"))],
    ["a launch request", { take_launch_intents: { each: [[intent({ recipe: "bare half" })], []] } }, () => {}],
  ]) {
    test(`a recipe stored without output settings applies from ${way} and keeps the current ones`, async () => {
      const s = snapshot((x) => {
        x.settings = settings({ selected_model_id: "span_photo_x4", ...current });
        x.recipes = [bare];
      });
      const { page, context, errors } = await open({ answers: { bootstrap: s, get_snapshot: s, ...answers } });
      await loaded(page);
      await act(page);
      // The recipe's own scale tells its save from any other.
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "save_settings" && c.args.settings.output_scale === 2));
      const saved = (await callsOf(page, "save_settings")).map((c) => c.args.settings).filter((x) => x.output_scale === 2);
      for (const settingsSaved of saved) {
        assert.deepEqual(
          Object.fromEntries(Object.keys(current).map((key) => [key, settingsSaved[key]])),
          current,
        );
        assert.equal(settingsSaved.quality, "custom");
      }
      assert.equal(await dialog(page).count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  // Ctrl+3 and Ctrl+1 arrive as the native menu's items. While a job runs the settings are locked:
  // the page says why nothing changed, and the modal closes to the unchanged page.
  for (const [item, message] of [
    ["preset.recipe.r-bare", "Finish or cancel the current queue before applying “Bare Half”."],
    ["preset.quick", "Finish or cancel the current queue before applying Quick."],
  ]) {
    test(`${item} while a job runs says that the settings are locked`, async () => {
      const s = snapshot((x) => {
        x.settings = settings({ selected_model_id: "span_photo_x4", quality: "best" });
        x.recipes = [bare];
        x.runtime.active_job_id = "job-2";
        x.runtime.status_title = "Processing";
        x.jobs.unshift({ ...x.jobs[0], id: "job-2", media_id: "b.png", status: "running", output_path: "" });
      });
      const { page, context, errors } = await open({ answers: { bootstrap: s, get_snapshot: s } });
      await loaded(page);
      await page.getByText("Settings locked").waitFor();
      await page.evaluate((id) => window.__emit("native-menu-action", id), item);
      const shown = page.getByRole("dialog", { name: "Settings are locked" });
      await shown.getByText(message).waitFor();
      await shown.getByRole("button", { name: "OK" }).click();
      await shown.waitFor({ state: "detached" });
      assert.deepEqual(await callsOf(page, "save_settings"), []);
      assert.equal(await page.getByTestId("inspector-summary").textContent(), "Locked during processing");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("an item the user starts by hand while its automatic start waits is never started again", async () => {
    // The Quick model is missing, so the request for the selected item waits; Best's is installed.
    const s = install(snapshot((x) => (x.settings = settings({ selected_model_id: "span_photo_x4" }))), "realplksr_nomoswebphoto_x4");
    // What the back end answers once Best is saved, and once c.png is added too.
    const best = structuredClone(s);
    best.settings = settings({ selected_model_id: "realplksr_nomoswebphoto_x4", quality: "best" });
    const withC = structuredClone(best);
    withC.media.push(item("c.png"));
    const { page, context, errors } = await open({
      answers: {
        bootstrap: s,
        get_snapshot: s,
        take_launch_intents: { each: [[intent({ auto_start: true })], [], [intent({ files: ["/media/c.png"], auto_start: true })], []] },
        add_media: null,
        select_media: null,
        start_jobs: null,
      },
    });
    await loaded(page);
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "save_settings"));
    // Best, then Upscale selected, in one go: no timer or refresh in between can let the waiting
    // start go first (it would be right to, once Best is chosen).
    const pressed = await page.evaluate(async (fresh) => {
      const button = (name) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name && !b.disabled);
      const best = [...document.querySelectorAll(".preset-name")].find((n) => n.textContent.trim() === "Best")?.closest("button");
      if (!best || best.disabled) return "no Best";
      best.click();
      window.__fakeAnswers.get_snapshot = fresh;
      for (let i = 0; i < 100 && !button("Upscale selected"); i++) await Promise.resolve();
      if (!button("Upscale selected")) return "no start";
      button("Upscale selected").click();
      return "started";
    }, best);
    assert.equal(pressed, "started");
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "start_jobs"));
    // A later request that starts on its own: once it has, the first one's timer and every
    // refresh before it have had their chance to start the item again.
    await page.evaluate((fresh) => {
      window.__fakeAnswers.get_snapshot = fresh;
      window.__emit("launch-intent-available");
    }, withC);
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "start_jobs" && c.args.input.media_ids.includes("c.png")));
    assert.deepEqual((await callsOf(page, "start_jobs")).map((c) => c.args.input.media_ids), [["a.png"], ["c.png"]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
