// The Performance & Diagnostics and System Integrations dialogs, the update notice, the Software
// Update dialog and the welcome card in chromium, against the fake native side.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { env } from "node:process";
import { callsOf, dialog, install, loaded, open, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const menu = (page, id) => emit(page, "native-menu-action", id);
const worker = (page, type, data) => emit(page, "worker-message", { type, data });
const both = (s) => ({ bootstrap: s, get_snapshot: s });
const button = (scope, name) => scope.getByRole("button", { name, exact: true });
// Set BRIVANE_SHOTS to a folder to keep screenshots of the dialogs for a look by eye.
const shots = env.BRIVANE_SHOTS;
const shoot = async (page, name) => shots && page.screenshot({ path: `${shots}/${name}.png` });

const gpu = (change = () => {}) =>
  snapshot((s) => {
    s.capabilities.devices.push({ id: "cuda:0", type: "cuda", name: "RTX 4070", total_memory: 12 * 1024 ** 3, free_memory: 0 });
    install(s, "span_photo_x4");
    change(s);
  });

const updateStatus = (change = {}) => ({
  configured: true, managed_by_store: false, channel: "beta", target: "x86_64-linux", stage: "idle", version: "",
  notes: "", size: 0, downloaded: 0, message: "", settings_recovery: false, ...change,
});

/** A small JPEG as the engine sends tiles: base64 without the data URL's prefix. */
const jpegTile = (page) =>
  page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 64;
    const context = canvas.getContext("2d");
    context.fillStyle = "#c84";
    context.fillRect(0, 0, 64, 64);
    return canvas.toDataURL("image/jpeg").slice("data:image/jpeg;base64,".length);
  });

const v2Result = {
  workload_version: "brivane-benchmark-v2.1", device: "cuda:0", model_name: "SPAN", score: 0, stable: true,
  cv_percent: 1.26, system_score: 12.346, cpu_score: null, thermal_state: "nominal", reference_label: null,
  reference_ratio: null, total_elapsed_seconds: 42,
  device_results: [
    { device: "cuda:0", device_type: "cuda", device_name: "RTX 4070", score: 12.346, stable: true, cv_percent: 1.26,
      thermal_state: "nominal", completed_at_unix: 0, scenes: [] },
  ],
  device_history: [
    { device: "cuda:0", device_type: "cuda", device_name: "RTX 4070", score: 12, stable: true, cv_percent: 1.26,
      thermal_state: "nominal", completed_at_unix: 0, scenes: [] },
    { device: "cpu", device_type: "cpu", device_name: "Ryzen", score: 3, stable: false, cv_percent: 8.25,
      thermal_state: "nominal", completed_at_unix: 0, scenes: [] },
  ],
};

describe("Performance & Diagnostics", () => {
  test("the benchmark panel follows the benchmark's messages from start to result", async () => {
    const s = gpu();
    // What the back end answers once it has stored the result with the history of earlier runs.
    const stored = gpu((x) => (x.latest_benchmark = v2Result));
    const { page, context, errors } = await open({ answers: { bootstrap: s, get_snapshot: s, start_benchmark: null } });
    await loaded(page);
    await menu(page, "view.performance");
    const modal = dialog(page);
    await modal.getByRole("heading", { name: "Performance & Diagnostics" }).waitFor();
    assert.equal(await modal.getByLabel("Benchmark device").inputValue(), "cuda:0");
    assert.match(await modal.getByLabel("Benchmark device").textContent(), /GPU · RTX 4070 \(CUDA:0\)/);
    await modal.getByText("No benchmark result yet").waitFor();
    await button(modal, "Run Benchmark").click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "start_benchmark"));
    assert.deepEqual((await callsOf(page, "start_benchmark"))[0].args, { input: { device: "cuda:0" } });

    // The run, as the engine reports it. The fake back end answers as each event leaves it, so a
    // refresh the page asks for meanwhile keeps what the event showed.
    const answer = (next) => page.evaluate((fresh) => (window.__fakeAnswers.get_snapshot = fresh), next);
    await answer({ ...s, runtime: { ...s.runtime, active_job_id: "benchmark-1", status_title: "Benchmark running" } });
    await worker(page, "benchmark_started", { job_id: "benchmark-1", workload_version: "brivane-benchmark-v2.1", measured_frame_count: 3 });
    await button(modal, "Cancel Benchmark").waitFor();
    await modal.getByText("Benchmark hardware").waitFor();
    await modal.getByText("Preparing model tiles…").waitFor();
    const tile = await jpegTile(page);
    const geometry = { job_id: "benchmark-1", device: "cuda:0", scene_id: "s1-classroom", image_width: 256, image_height: 128,
      output_width: 64, output_height: 64, output_y: 0, total_tiles: 8, active_tile_size: 16 };
    await worker(page, "benchmark_tile", { ...geometry, phase: "started", output_x: 0, completed_tiles: 0 });
    await modal.getByLabel("Tile currently being rendered").waitFor();
    await worker(page, "benchmark_tile", { ...geometry, phase: "completed", output_x: 0, completed_tiles: 1, jpeg_base64: tile });
    await worker(page, "benchmark_tile", { ...geometry, phase: "started", output_x: 64, completed_tiles: 1 });
    await modal.getByText("Compute · 1 / 8 tiles").waitFor();
    await modal.getByText("Rendering warm-up").waitFor();
    const canvas = modal.getByLabel("Actual completed benchmark tiles");
    assert.equal(await canvas.isVisible(), true);
    // The finished tile is painted where it belongs: its corner holds the tile's colour.
    await page.waitForFunction(() => {
      const c = document.querySelector("canvas[aria-label='Actual completed benchmark tiles']");
      const [r, g, b] = c.getContext("2d").getImageData(8, 8, 1, 1).data;
      return r > 150 && g > 100 && b < 110;
    });
    // A tile of another scene starts a fresh canvas.
    await worker(page, "benchmark_tile", { ...geometry, scene_id: "s2-gallery", phase: "started", output_x: 0, completed_tiles: 0 });
    await modal.getByText("Tiled processing · 0 / 8 tiles").waitFor();
    await shoot(page, "performance-running-1380");

    await worker(page, "benchmark_preview", {
      job_id: "benchmark-1",
      render: { device: "cuda:0", scene_id: "s2-gallery", input_data_url: `data:image/jpeg;base64,${tile}`,
        output_data_url: `data:image/jpeg;base64,${tile}`, output_width: 256, output_height: 128 },
    });
    await answer(stored);
    await worker(page, "benchmark_completed", { job_id: "benchmark-1", result: v2Result });
    await modal.getByText("Latest GPU score").waitFor();
    await modal.getByText("● Stable result").waitFor();
    await modal.getByText("12.35").first().waitFor();
    await modal.getByRole("listitem", { name: "RTX 4070 benchmark result" }).waitFor();
    await page.evaluate((next) => (window.__fakeAnswers.get_snapshot = next), stored);
    await emit(page, "state-changed", null);
    await modal.getByRole("listitem", { name: "Ryzen benchmark result" }).waitFor();
    const cards = modal.getByRole("list", { name: "Per-device benchmark results" }).getByRole("listitem");
    assert.equal(await cards.count(), 2);
    const bars = await cards.locator(".bar .fill").evaluateAll((fills) => fills.map((f) => f.style.width));
    assert.deepEqual(bars, ["100%", "25%"]);
    await modal.getByRole("listitem", { name: "Ryzen benchmark result" }).getByText("● Unstable").waitFor();
    await modal.getByText("Live hardware").waitFor();
    assert.equal(await button(modal, "Copy JSON").isEnabled(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a refused start shows why in the panel, and the engine not ready blocks the button", async () => {
    const { page, context } = await open({ answers: both(gpu()) });
    await loaded(page);
    await menu(page, "view.performance");
    const modal = dialog(page);
    // The window refuses a command it does not have.
    await button(modal, "Run Benchmark").click();
    await modal.getByText("Benchmark could not start: Command start_benchmark not found").waitFor();
    assert.equal(await button(modal, "Run Benchmark").isEnabled(), true);
    await context.close();

    const notReady = gpu((s) => (s.runtime.worker = "starting"));
    const second = await open({ answers: both(notReady) });
    await loaded(second.page);
    await menu(second.page, "view.performance");
    await dialog(second.page).getByText("Waiting for the inference engine to become ready.").waitFor();
    assert.equal(await button(dialog(second.page), "Run Benchmark").isDisabled(), true);
    await second.context.close();
  });

  test("without the model the first press downloads, then starts; a cancelled download is reported", async () => {
    const s = snapshot((x) => (x.capabilities.devices = [{ id: "cpu", type: "cpu", name: "CPU", total_memory: 0 }]));
    const { page, context } = await open({ answers: { ...both(s), download_model: { hold: true }, start_benchmark: null } });
    await loaded(page);
    await menu(page, "view.performance");
    const modal = dialog(page);
    await modal.getByText(/The first run downloads and verifies SPAN Quick \(/).waitFor();
    await button(modal, "Download & run benchmark").click();
    await modal.getByText("Downloading and verifying the benchmark model.", { exact: false }).waitFor();
    await page.evaluate(() => window.__release("download_model", null));
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "start_benchmark"));
    assert.deepEqual((await callsOf(page, "start_benchmark"))[0].args, { input: { device: "cpu" } });

    await button(modal, "Download & run benchmark").click();
    await page.waitForFunction(() => window.__held("download_model") === 1);
    await page.evaluate(() => window.__release("download_model", { refuse: "download cancelled" }));
    await modal.getByText("Benchmark could not start: download cancelled").waitFor();
    await context.close();
  });

  test("copying diagnostics replaces the dialog with the summary", async () => {
    const { page, context } = await open({ answers: { ...both(gpu()), diagnostic_summary: "Brivane 9.9.9-test · linux" } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await loaded(page);
    await menu(page, "view.performance");
    await button(dialog(page), "Copy diagnostics").click();
    await dialog(page).getByRole("heading", { name: "Diagnostics copied" }).waitFor();
    assert.equal(await dialog(page).getByLabel("Diagnostics summary").inputValue(), "Brivane 9.9.9-test · linux");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Brivane 9.9.9-test · linux");
    await button(dialog(page), "OK").click();
    assert.equal(await dialog(page).count(), 0);
    await context.close();
  });
});

describe("System Integrations", () => {
  test("shows the entries and switches them with the answered status", async () => {
    const status = { platform: "linux", installed: false, summary: "Optional file-manager actions are not installed.", command_name: "brivane-next" };
    const installed = { ...status, installed: true, summary: "Explorer, Quick, Best, active-settings, and recipe-picker actions are installed for this account." };
    const { page, context } = await open({
      answers: { ...both(snapshot()), integration_status: status, install_integrations: installed, uninstall_integrations: { refuse: "could not remove Explorer integration key X" } },
    });
    await loaded(page);
    await menu(page, "file.integrations");
    const modal = dialog(page);
    await modal.getByText(status.summary).waitFor();
    await modal.getByText("Platform: linux").waitFor();
    await button(modal, "Install integrations").click();
    await modal.getByText(installed.summary).waitFor();
    await button(modal, "Remove integrations").click();
    await modal.getByText("could not remove Explorer integration key X").waitFor();
    await button(modal, "Remove integrations").waitFor();
    await context.close();
  });

  test("Escape closes the dialog on top only", async () => {
    const { page, context, errors } = await open({ answers: { ...both(snapshot()), update_status: updateStatus(), check_update: updateStatus() } });
    await loaded(page);
    const heading = (name) => page.getByRole("heading", { name, exact: true });
    await menu(page, "view.performance");
    await heading("Performance & Diagnostics").waitFor();

    // Software Update lies on top and does not close by Escape: the dialog under it stays too.
    await menu(page, "app.updates");
    await heading("Software Update").waitFor();
    await page.keyboard.press("Escape");
    await button(page.getByRole("dialog", { name: "Software Update" }), "Close").click();
    await heading("Software Update").waitFor({ state: "detached" });
    assert.equal(await heading("Performance & Diagnostics").count(), 1);

    // The model library opened over the general dialog lies on top: one Escape closes it only.
    await menu(page, "view.models");
    await heading("Model library").waitFor();
    await page.keyboard.press("Escape");
    await heading("Model library").waitFor({ state: "detached" });
    assert.equal(await heading("Performance & Diagnostics").count(), 1);
    await page.keyboard.press("Escape");
    await heading("Performance & Diagnostics").waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a status that cannot be read is a failed menu action", async () => {
    const { page, context } = await open({ answers: both(snapshot()) });
    await loaded(page);
    await menu(page, "file.integrations");
    await dialog(page).getByRole("heading", { name: "Native action failed" }).waitFor();
    await dialog(page).getByText("Command integration_status not found").waitFor();
    await context.close();
  });
});

describe("updates", () => {
  const notice = (page) => page.getByRole("status", { name: "Software update" });

  test("the notice follows the update-status events through every stage", async () => {
    const { page, context } = await open({
      answers: { ...both(snapshot()), update_status: updateStatus(), check_update: updateStatus({ stage: "current" }) },
      welcome: true,
    });
    await loaded(page);
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "check_update"));
    assert.equal(await notice(page).count(), 0);
    await emit(page, "update-status", updateStatus({ stage: "available", version: "1.2.0", size: 52 * 1048576 }));
    await notice(page).getByText("Brivane 1.2.0 is available").waitFor();
    await notice(page).getByText("52 MB · Settings, recipes and models are kept.").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    await button(notice(page), "Later").click();
    assert.equal(await notice(page).count(), 0);
    await emit(page, "update-status", updateStatus({ stage: "available", version: "1.3.0" }));
    await notice(page).getByText("Brivane 1.3.0 is available").waitFor();
    await emit(page, "update-status", updateStatus({ stage: "downloading", version: "1.3.0", size: 200, downloaded: 101 }));
    await notice(page).getByText("Downloading Brivane 1.3.0…").waitFor();
    await notice(page).getByText("51%").waitFor();
    await emit(page, "update-status", updateStatus({ stage: "downloaded", version: "1.3.0", settings_recovery: true }));
    await notice(page).getByText("Brivane 1.3.0 is ready to install").waitFor();
    assert.equal(await button(notice(page), "Restart to Update").isDisabled(), true);
    await button(notice(page), "Details").click();
    await dialog(page).getByRole("heading", { name: "Software Update" }).waitFor();
    await dialog(page).getByText("Recover unreadable settings").waitFor();
    assert.equal(await button(dialog(page), "Install and restart").isDisabled(), true);
    assert.equal(await button(dialog(page), "Recover settings").isDisabled(), true);
    await shoot(page, "update-dialog-1380");
    await page.keyboard.press("Escape");
    await dialog(page).waitFor();
    await button(dialog(page), "Close").click();
    assert.equal(await dialog(page).count(), 0);
    await emit(page, "update-status", updateStatus({ stage: "installing", version: "1.3.0" }));
    await notice(page).getByText("Brivane restarts when it is done.").waitFor();
    assert.equal(await notice(page).getByRole("button").count(), 0);
    await context.close();
  });

  const stages = [
    ["available", { stage: "available", version: "1.2.0", size: 52 * 1048576 }, "Brivane 1.2.0 is available"],
    ["downloading", { stage: "downloading", version: "1.2.0", size: 200, downloaded: 101 }, "Downloading Brivane 1.2.0…"],
    ["downloaded", { stage: "downloaded", version: "1.2.0" }, "Brivane 1.2.0 is ready to install"],
    ["installing", { stage: "installing", version: "1.2.0" }, "Installing Brivane 1.2.0…"],
  ];
  for (const [width, top, right] of [
    [1280, 64, 354],
    [900, 58, 14],
  ]) {
    test(`at ${width} px the notice stands ${top} px from the top and ${right} px from the right, under the library`, async () => {
      const s = snapshot((s) => {
        s.runtime.comparison_media_id = "a.png";
        s.runtime.comparison_output_path = "/out/a_x4.png";
        s.runtime.comparison_preview_data_url = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
      });
      const { page, context, errors } = await open({
        width,
        height: 800,
        answers: { ...both(s), update_status: updateStatus(), check_update: updateStatus({ stage: "current" }), request_image_comparison: null },
        welcome: true,
      });
      await loaded(page);
      const rectOf = (locator) => locator.evaluate((node) => node.getBoundingClientRect().toJSON());
      const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      for (const [stage, change, first] of stages) {
        await emit(page, "update-status", updateStatus(change));
        await notice(page).getByText(first).waitFor();
        await notice(page).evaluate((node) => Promise.all(node.getAnimations().map((animation) => animation.finished)));
        const rect = await rectOf(notice(page));
        assert.deepEqual([rect.top, width - rect.right], [top, right], stage);
        if (width >= 1280) {
          // Beside the Enhance pane and below the preview's header: it covers none of their controls.
          const controls = [
            page.getByRole("radiogroup", { name: "Comparison view" }),
            page.getByRole("region", { name: "Enhance", exact: true }),
            page.getByRole("heading", { name: "Enhance" }),
          ];
          for (const control of controls) assert.equal(overlaps(rect, await rectOf(control)), false, `${stage} over a control`);
        }
        await shoot(page, `update-notice-${stage}-${width}`);
      }
      const layer = (locator) => locator.evaluate((node) => getComputedStyle(node).zIndex);
      assert.equal(await layer(notice(page)), "80");
      assert.equal(await layer(page.getByRole("region", { name: "Welcome to Brivane" })), "79");
      // The model library's backdrop lies over the notice.
      await menu(page, "view.models");
      await dialog(page).getByRole("heading", { name: "Model library" }).waitFor();
      const rect = await rectOf(notice(page));
      const onTop = await page.evaluate(([x, y]) => Boolean(document.elementFromPoint(x, y)?.closest("[role=status]")), [rect.left + 4, rect.top + 4]);
      assert.equal(onTop, false);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("with the update commands refused nothing is announced and the check stays disabled", async () => {
    const { page, context } = await open({ answers: both(snapshot()), welcome: true });
    await loaded(page);
    const welcome = page.getByRole("region", { name: "Welcome to Brivane" });
    await welcome.getByText("Drop photos or videos in the middle", { exact: false }).waitFor();
    assert.equal(await welcome.getByText("anonymous", { exact: false }).count(), 0);
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await notice(page).count(), 0);
    await menu(page, "app.updates");
    await dialog(page).getByRole("heading", { name: "Software Update" }).waitFor();
    assert.equal(await button(dialog(page), "Check for updates").isDisabled(), true);
    assert.deepEqual((await page.evaluate(() => window.__calls.map((c) => c.name))).filter((n) => n.includes("update")), [
      "update_status",
      "update_status",
    ]);
    await context.close();
  });

  test("the welcome card tells about the update check and stays dismissed", async () => {
    const { page, context } = await open({
      answers: { ...both(snapshot()), update_status: updateStatus(), check_update: updateStatus({ stage: "current" }) },
      welcome: true,
    });
    await loaded(page);
    const welcome = page.getByRole("region", { name: "Welcome to Brivane" });
    await welcome.getByText("The anonymous update-check count is off.").waitFor();
    await shoot(page, "welcome-1380");
    await button(welcome, "Got It").click();
    assert.equal(await welcome.count(), 0);
    await page.reload();
    await loaded(page);
    assert.equal(await welcome.count(), 0);
    await context.close();
  });
});
