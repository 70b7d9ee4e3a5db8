// The Enhance inspector and the status bar's work buttons in chromium, against the fake native
// side: what is saved, what is sent, and how refusals are reported.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, dialog, install, item, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const quick = (change = () => {}) =>
  snapshot((s) => {
    s.settings = settings({ selected_model_id: "span_photo_x4", quality: "quick" });
    change(s);
  });
const both = (s) => ({ bootstrap: s, get_snapshot: s });
const button = (page, name, exact = false) => page.getByRole("button", { name, exact });
const preset = (page, name) => page.getByRole("region", { name: "Enhancement settings" }).getByRole("button", { name });
const waitForCall = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__calls.filter((x) => x.name === n).length >= c, [name, count]);

describe("the Enhance inspector in chromium", () => {
  test("while a job runs nothing is saved, the controls are inert and the banner says why", async () => {
    const s = quick((x) => {
      x.settings.selected_model_id = ""; // a missing model would otherwise be filled in and saved
      x.runtime.active_job_id = "job-1";
      x.runtime.status_title = "Processing";
      x.jobs.unshift({ ...x.jobs[0], id: "job-1", media_id: "b.png", status: "running", output_path: "" });
    });
    const { page, context } = await open({ answers: both(s) });
    await loaded(page);
    await page.getByText("Settings locked").waitFor();
    await page.getByText("Your queue uses the settings shown below. Finish or cancel it to make changes. You can still view media and diagnostics.").waitFor();
    assert.equal(await page.getByTestId("inspector-summary").textContent(), "Locked during processing");
    assert.equal(await page.getByRole("group", { name: "Processing settings" }).evaluate((group) => group.disabled), true);
    assert.equal(await preset(page, "Best").isDisabled(), true);
    await page.getByRole("group", { name: "Processing settings" }).getByRole("button", { name: "Best" }).dispatchEvent("click");
    await page.keyboard.press("Tab");
    assert.deepEqual(await callsOf(page, "save_settings"), []);
    // The work buttons while a job runs: add to the queue and cancel it.
    await button(page, "Add selected to queue").waitFor();
    await button(page, "Cancel queue").waitFor();
    await context.close();
  });

  test("Quick and Best save the preset's model, by mouse and by keyboard", async () => {
    const { page, context } = await open({ answers: both(quick()) });
    await loaded(page);
    await preset(page, "Best").click();
    await waitForCall(page, "save_settings");
    let saved = (await callsOf(page, "save_settings")).at(-1).args.settings;
    assert.equal(saved.selected_model_id, "realplksr_nomoswebphoto_x4");
    assert.equal(saved.quality, "best");
    assert.equal(await preset(page, "Best").getAttribute("aria-pressed"), "true");
    await preset(page, "Quick").focus();
    await page.keyboard.press("Enter");
    await waitForCall(page, "save_settings", 2);
    saved = (await callsOf(page, "save_settings")).at(-1).args.settings;
    assert.equal(saved.selected_model_id, "span_photo_x4");
    // The fix chips and the content choice are toggles.
    await button(page, "JPEG artifacts").click();
    await waitForCall(page, "save_settings", 3);
    assert.equal(await button(page, "JPEG artifacts").getAttribute("aria-pressed"), "true");
    assert.equal((await callsOf(page, "save_settings")).at(-1).args.settings.preprocess_model_id, "fbcnn_color");
    await page.getByRole("list", { name: "Stages" }).getByText("Fix JPEG").waitFor();
    await context.close();
  });

  test("a refused start shows \"Could not start\" and unlocks the settings", async () => {
    const s = install(quick(), "span_photo_x4");
    const { page, context } = await open({ answers: { ...both(s), start_jobs: { refuse: "model file is missing: span_photo_x4" } } });
    await loaded(page);
    await button(page, "Upscale selected").click();
    await dialog(page).getByText("Could not start").waitFor();
    await dialog(page).getByText("model file is missing: span_photo_x4").waitFor();
    const sent = (await callsOf(page, "start_jobs"))[0].args.input;
    assert.deepEqual(sent.media_ids, ["a.png"]);
    assert.equal(Object.keys(sent).length, 31);
    await page.keyboard.press("Enter");
    assert.equal(await page.getByText("Settings locked").count(), 0);
    assert.equal(await preset(page, "Best").isEnabled(), true);
    assert.equal(await button(page, "Upscale selected").isEnabled(), true);
    await context.close();
  });

  test("download then start fetches the plan in order, and a cancel between two models stops it", async () => {
    const s = quick((x) => (x.settings.fixes = ["jpeg"]));
    s.settings.preprocess_model_id = "fbcnn_color";
    s.settings.quality = "quick";
    const { page, context, errors } = await open({
      answers: { ...both(s), download_model: { hold: true }, cancel_download: null, start_jobs: null },
    });
    await loaded(page);
    await button(page, "Download 279 MB, then upscale").click();
    await waitForCall(page, "download_model");
    await button(page, "Cancel download").waitFor();
    await page.evaluate(() => window.__release("download_model"));
    await waitForCall(page, "download_model", 2);
    assert.deepEqual((await callsOf(page, "download_model")).map((c) => c.args), [
      { modelId: "fbcnn_color", acceptedTerms: false },
      { modelId: "span_photo_x4", acceptedTerms: false },
    ]);
    await button(page, "Cancel download").click();
    await waitForCall(page, "cancel_download");
    assert.deepEqual((await callsOf(page, "cancel_download"))[0].args, { modelId: "span_photo_x4" });
    await button(page, "Cancelling…").waitFor();
    await page.evaluate(() => window.__release("download_model", { refuse: "download cancelled" }));
    await button(page, "Download 279 MB, then upscale").waitFor();
    assert.equal(await dialog(page).count(), 0);
    assert.deepEqual(await callsOf(page, "start_jobs"), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("download then start starts the job once the plan is in", async () => {
    const before = quick();
    const after = install(quick(), "span_photo_x4");
    const { page, context } = await open({ answers: { bootstrap: before, get_snapshot: before, download_model: { hold: true }, start_jobs: null } });
    await loaded(page);
    await button(page, "Download 4 MB, then upscale").click();
    await waitForCall(page, "download_model");
    await page.evaluate((fresh) => {
      window.__fakeAnswers.get_snapshot = fresh;
      window.__release("download_model");
    }, after);
    await waitForCall(page, "start_jobs");
    assert.equal((await callsOf(page, "start_jobs"))[0].args.input.model_id, "span_photo_x4");
    await context.close();
  });

  test("the library opens from Change…, pins a model for Quick and closes with Escape", async () => {
    const { page, context } = await open({ answers: both(quick()) });
    await loaded(page);
    await button(page, "Change…").click();
    const sheet = dialog(page);
    await sheet.getByText("Choosing for Upscale · Quick · Photo").waitFor();
    await sheet.getByRole("button", { name: /^HAT-S ×4/ }).click();
    await sheet.getByRole("button", { name: "Make my Quick · Photo" }).click();
    assert.equal(await dialog(page).count(), 0);
    // Two saves, the pin and then the model it picks; the second goes out once the first is
    // answered, so wait for it rather than read what has been sent so far.
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "save_settings" && c.args.settings.selected_model_id === "hat_s_x4"));
    const saves = (await callsOf(page, "save_settings")).map((c) => c.args.settings);
    assert.deepEqual(saves.at(-1).preset_pins, { "upscale/photo/quick": "hat_s_x4" });
    assert.equal(saves.at(-1).selected_model_id, "hat_s_x4");
    await button(page, "Change…").click();
    await dialog(page).getByText("Model library").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await dialog(page).count(), 0);
    await context.close();
  });

  // A download from the library ends refused with "download cancelled" after the user's cancel,
  // as the back end ends it; only a download that ended otherwise is a failure to report.
  for (const { name, cancel, again = false, shown } of [
    { name: "a cancel the back end took shows nothing", cancel: null, shown: [] },
    {
      name: "a refused cancel is reported, and so is the download's end",
      cancel: { refuse: "no download is running" },
      shown: ["Could not cancel the download", "Download failed"],
    },
    { name: "no cancel: the download's end is a failure", cancel: undefined, shown: ["Download failed"] },
    // The cancel belongs to the download it stopped, not to the model: asking for the model again
    // before the first download's end arrives keeps that end quiet, and the new download's own
    // failure is still reported.
    { name: "a cancel the back end took, then the model asked for again, shows nothing", cancel: null, again: true, shown: [] },
  ]) {
    test(`the library's download: ${name}`, async () => {
      const fake = { ...both(quick()), download_model: { hold: true } };
      if (cancel !== undefined) fake.cancel_download = cancel;
      const { page, context, errors } = await open({ answers: fake });
      await loaded(page);
      await button(page, "Change…").click();
      const sheet = page.getByRole("dialog", { name: "Model library" });
      await sheet.getByRole("button", { name: /^HAT-S ×4/ }).click();
      await sheet.getByRole("button", { name: "Download 77 MB", exact: true }).click();
      await waitForCall(page, "download_model");
      await page.evaluate(() => window.__emit("worker-message", { type: "download-started", data: { model_id: "hat_s_x4" } }));
      const stop = sheet.getByRole("button", { name: "Downloading 0% · Cancel", exact: true });
      await stop.waitFor();
      const titles = [];
      if (cancel !== undefined) {
        // Pressed after its first second, when it answers presses.
        await page.waitForFunction(() =>
          [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Downloading 0% · Cancel" && !b.hasAttribute("aria-disabled")),
        );
        await stop.click();
        await waitForCall(page, "cancel_download");
        assert.deepEqual((await callsOf(page, "cancel_download"))[0].args, { modelId: "hat_s_x4" });
        if (cancel) {
          const refused = page.getByRole("dialog", { name: "Could not cancel the download" });
          await refused.getByText("no download is running", { exact: true }).waitFor();
          titles.push("Could not cancel the download");
          await refused.getByRole("button", { name: "OK" }).click();
        }
      }
      if (again) {
        // The back end ended the download; its refusal has not reached the page yet.
        await page.evaluate(() => window.__emit("worker-message", { type: "download-cancelled", data: { model_id: "hat_s_x4" } }));
        await sheet.getByRole("button", { name: "Download 77 MB", exact: true }).click();
        await waitForCall(page, "download_model", 2);
        await page.evaluate(() => window.__emit("worker-message", { type: "download-started", data: { model_id: "hat_s_x4" } }));
        await stop.waitFor();
      }
      await page.evaluate(() => {
        // The oldest download asked for ends first.
        window.__release("download_model", { refuse: "download cancelled" });
        window.__emit("worker-message", { type: "download-cancelled", data: { model_id: "hat_s_x4" } });
      });
      // A refresh the page makes afterwards: by then it has dealt with the download's end.
      const refreshes = (await callsOf(page, "get_snapshot")).length;
      await page.evaluate(() => window.__emit("state-changed"));
      await page.waitForFunction((n) => window.__calls.filter((c) => c.name === "get_snapshot").length > n, refreshes);
      const failed = page.getByRole("dialog", { name: "Download failed" });
      if (shown.includes("Download failed")) {
        await failed.getByText("download cancelled", { exact: true }).waitFor();
        titles.push("Download failed");
      }
      assert.deepEqual(titles, shown);
      assert.equal(await failed.count(), shown.includes("Download failed") ? 1 : 0);
      // The library stays open.
      await sheet.getByRole("heading", { name: "Model library" }).waitFor();
      if (again) {
        await page.evaluate(() => window.__release("download_model", { refuse: "network unreachable" }));
        await failed.getByText("network unreachable", { exact: true }).waitFor();
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("two videos that need FFmpeg give one notice naming both", async () => {
    const s = quick((x) => {
      x.settings.task = "video";
      x.media = [item("clip1.wmv", { kind: "video", selected: true, probe_status: "failed" }), item("clip2.flv", { kind: "video", probe_status: "failed" })];
    });
    const { page, context } = await open({
      answers: { ...both(s), ffmpeg_install_hint: { command: "sudo apt install ffmpeg", note: "Open a new terminal afterwards so PATH is refreshed.", system: "Linux" } },
    });
    await loaded(page);
    for (const path of ["/media/clip1.wmv", "/media/clip2.flv"]) {
      await page.evaluate((p) => window.__emit("worker-message", { type: "media_probe_failed", data: { media_path: p, reason: "external_ffmpeg_required" } }), path);
    }
    await dialog(page).getByText("These videos need FFmpeg").waitFor();
    assert.equal(await dialog(page).count(), 1);
    await dialog(page).getByText("clip1.wmv, clip2.flv").waitFor();
    await dialog(page).getByText("Open a new terminal afterwards so PATH is refreshed.").waitFor();
    assert.equal(await dialog(page).locator("code").first().textContent(), "sudo apt install ffmpeg");
    await page.keyboard.press("Escape");
    assert.equal(await dialog(page).count(), 0);
    await context.close();
  });

  const refusals = [
    ["save the recipe", "save_recipe", "Could not save the recipe", async (page) => {
      await button(page, "Save as recipe…").click();
      await page.getByRole("textbox", { name: "Recipe name" }).fill("Scans");
      await page.keyboard.press("Enter");
    }],
    ["delete the recipe", "delete_recipe", "Could not delete the recipe", (page) => button(page, "Delete Old").click()],
    ["open a licence", "open_model_license", "Could not open the link", async (page) => {
      await button(page, "Change…").click();
      await dialog(page).getByRole("button", { name: "Model source ↗" }).click();
    }],
    ["refresh hardware", "refresh_capabilities", "Could not refresh hardware", async (page) => {
      await page.getByRole("button", { name: /^Advanced/ }).click();
      await button(page, "Refresh").click();
    }],
  ];
  for (const [action, command, title, act] of refusals) {
    test(`a refused ${action} shows "${title}" and the page stays usable`, async () => {
      const s = quick((x) => (x.recipes = [{ id: "r0", name: "Old", task: "upscale", model_id: "span_photo_x4", output_scale: 4, tile_size: 256, halo: 32, precision: "fp32", safe_memory: false, quality: "quick", stages: [] }]));
      const { page, context, errors } = await open({ answers: { ...both(s), [command]: { refuse: "An update is being installed" } } });
      await loaded(page);
      await act(page);
      await page.getByRole("dialog", { name: title }).getByText("An update is being installed").waitFor();
      await page.getByRole("dialog", { name: title }).getByRole("button", { name: "OK" }).click();
      if (command === "save_recipe") {
        assert.equal(await page.getByRole("textbox", { name: "Recipe name" }).inputValue(), "Scans");
      }
      assert.equal(await preset(page, "Best").isEnabled(), true);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("a plan row's download can be cancelled, and a refused cancel is reported", async () => {
    const s = quick((x) => {
      x.settings.selected_model_id = "__custom__";
      x.settings.custom_model_path = "/m/model.pth";
      x.settings.quality = "custom";
    });
    const { page, context } = await open({ answers: both(s) });
    await loaded(page);
    // A pickle checkpoint must be allowed before it counts as ready.
    assert.equal(await button(page, "Upscale selected").isDisabled(), true);
    await page.getByRole("checkbox", { name: /Allow this pickle-based checkpoint/ }).check();
    await button(page, "Upscale selected").waitFor({ state: "visible" });
    assert.equal(await button(page, "Upscale selected").isEnabled(), true);
    await context.close();

    const downloading = quick((x) => {
      x.settings.task = "video";
      x.settings.selected_video_model_id = "seedvr2_3b";
      x.media = [item("v.mp4", { kind: "video", selected: true })];
      x.engine = { features: [], video_engines: ["seedvr2"] };
      x.runtime.download_model_id = "seedvr2_3b";
      x.runtime.download_progress = 37.4;
    });
    const second = await open({ answers: { ...both(downloading), cancel_download: { refuse: "no download is running" } } });
    await loaded(second.page);
    await button(second.page, "Downloading 37% · Cancel").click();
    await second.page.getByRole("dialog", { name: "Could not cancel the download" }).getByText("no download is running").waitFor();
    await second.context.close();
  });

  test("the media pane shows the scope line of the start rules", async () => {
    const s = quick((x) => {
      x.settings.batch_mode = true;
      x.media = [item("a.png", { selected: true }), item("b.png"), item("c.png"), item("v.mp4", { kind: "video" })];
    });
    const { page, context } = await open({ answers: both(install(s, "span_photo_x4")) });
    await loaded(page);
    await page.getByText("3 image items can be queued with this setup; select the other media type to configure it separately.").waitFor();
    await button(page, "Start 3 items").waitFor();
    await context.close();
  });
});

// A control that stops work takes the place of the one that started it, under the pointer and
// the focus. The page's clock is paused from the start press on, so "right after" is exact: the
// clock moves only in small steps until the stop control shows, then a whole second.
describe("a second press of a start control", () => {
  const running = (s) => {
    const x = structuredClone(s);
    x.runtime.active_job_id = "job-2";
    x.runtime.status_title = "Processing";
    x.jobs.unshift({ ...x.jobs[0], id: "job-2", status: "running", output_path: "" });
    return x;
  };
  const cases = [
    {
      start: "Upscale selected",
      stop: "Cancel queue",
      command: "cancel_jobs",
      answers: () => {
        const idle = install(quick(), "span_photo_x4");
        return { bootstrap: idle, get_snapshot: idle, start_jobs: null, cancel_jobs: null };
      },
      afterStart: (answers) => ({ get_snapshot: running(answers.bootstrap) }),
    },
    {
      start: "Download 4 MB, then upscale",
      stop: "Cancel download",
      command: "cancel_download",
      answers: () => ({ ...both(quick()), download_model: { hold: true }, cancel_download: null }),
      afterStart: () => ({}),
    },
  ];
  const presses = {
    pointer: (page, at) => page.mouse.click(at.x, at.y),
    keyboard: async (page, at, name) => {
      await page.evaluate((n) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === n).focus(), name);
      await page.keyboard.press("Enter");
    },
  };
  const stopShown = (page, name) =>
    page.evaluate((n) => {
      const found = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === n);
      return found ? { settling: found.getAttribute("aria-disabled") === "true" } : null;
    }, name);

  for (const { start, stop, command, answers, afterStart } of cases) {
    for (const [way, press] of Object.entries(presses)) {
      test(`"${stop}" ignores a ${way} press right after "${start}" and answers one a moment later`, async () => {
        const fake = answers();
        const { page, context, errors } = await open({ answers: fake, clock: true });
        await loaded(page);
        await button(page, start, true).waitFor();
        const box = await button(page, start, true).boundingBox();
        const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        await page.evaluate((change) => Object.assign(window.__fakeAnswers, change), afterStart(fake));
        await page.clock.pauseAt(Date.now() + 60_000);

        await press(page, at, start);
        let shown = null;
        for (let step = 0; step < 200 && !shown; step++) {
          await page.clock.runFor(5);
          shown = await stopShown(page, stop);
        }
        assert.deepEqual(shown, { settling: true }, `"${stop}" did not take the place of "${start}"`);
        if (way === "pointer") {
          const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.textContent.trim(), at);
          assert.equal(under, stop, "the stop control is not under the pointer");
        }
        await press(page, at, stop);
        await page.clock.runFor(100);
        assert.deepEqual(await callsOf(page, command), [], "the second press stopped the work");

        // The moment also passes on the clock of input events, which the page's clock does not hold.
        await page.clock.runFor(1000);
        await page.clock.resume();
        await page.waitForFunction((n) => {
          const found = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === n);
          return found && !found.hasAttribute("aria-disabled");
        }, stop);
        await press(page, at, stop);
        await waitForCall(page, command);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
