// Where the keyboard focus goes, in chromium against the fake native side: back to the control
// that had it when a dialog closes, to the control that takes the place of the focused one, and
// to the nearest neighbour of one that goes away; never to the page's body, where keys do nothing.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { install, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const button = (scope, name) => scope.getByRole("button", { name, exact: true });
const byName = (page, name) => page.getByRole("dialog", { name, exact: true });

/** The focused control: its label or text, and the dialog it is in ("" for the window). */
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return { name: "body", dialog: "" };
    const surface = active.closest("[role=dialog]");
    const title = surface ? document.getElementById(surface.getAttribute("aria-labelledby"))?.textContent.trim() : "";
    return { name: active.getAttribute("aria-label") || active.textContent.trim(), dialog: title ?? "" };
  });
const focusOn = (page, expected) =>
  page.waitForFunction(
    ({ name, dialog }) => {
      const active = document.activeElement;
      if (!active || active === document.body) return false;
      const surface = active.closest("[role=dialog]");
      const title = surface ? document.getElementById(surface.getAttribute("aria-labelledby"))?.textContent.trim() : "";
      return (active.getAttribute("aria-label") || active.textContent.trim()) === name && (title ?? "") === dialog;
    },
    expected,
  );

// Work can start at once: the selected a.png is ready and Quick's model is installed.
const ready = (change = () => {}) =>
  install(
    snapshot((s) => {
      s.settings = settings({ selected_model_id: "span_photo_x4" });
      change(s);
    }),
    "span_photo_x4",
  );

const openPage = async (s, answers = {}) => {
  const opened = await open({ answers: { bootstrap: s, get_snapshot: s, ...answers } });
  await loaded(opened.page);
  return opened;
};

describe("the focus after a dialog closes", () => {
  const cases = [
    {
      name: "the model library closed with Escape",
      show: (page) => emit(page, "native-menu-action", "view.models"),
      dialog: "Model library",
      close: (page) => page.keyboard.press("Escape"),
    },
    {
      name: "the model library closed with its Close button",
      show: (page) => emit(page, "native-menu-action", "view.models"),
      dialog: "Model library",
      close: (page) => byName(page, "Model library").getByRole("button", { name: "Close model library" }).click(),
    },
    {
      name: "a message closed with OK",
      // Removing during a job is refused; the control that asked keeps the focus behind the message.
      show: (page) => page.keyboard.press("Enter"),
      dialog: "Could not remove “b.png”",
      close: (page) => button(byName(page, "Could not remove “b.png”"), "OK").click(),
    },
    {
      name: "Performance & Diagnostics closed with Escape",
      show: (page) => emit(page, "native-menu-action", "view.performance"),
      dialog: "Performance & Diagnostics",
      close: (page) => page.keyboard.press("Escape"),
    },
  ];
  for (const { name, show, dialog, close } of cases) {
    test(`${name}: back on "Remove b.png", and Tab goes on from there`, async () => {
      const refusal = { refuse: "the processing queue is already active; cancel it before starting another batch" };
      const { page, context, errors } = await openPage(ready(), { remove_media: refusal });
      await page.getByRole("button", { name: "Remove b.png" }).focus();
      await show(page);
      await byName(page, dialog).waitFor();
      await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]"));
      await close(page);
      await byName(page, dialog).waitFor({ state: "detached" });
      await focusOn(page, { name: "Remove b.png", dialog: "" });
      await page.keyboard.press("Tab");
      const next = await focused(page);
      assert.notEqual(next.name, "body");
      assert.notEqual(next.name, "Remove b.png");
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("a dialog closed while the control that opened it is gone gives the focus to its neighbour", async () => {
    const { page, context } = await openPage(ready());
    await page.getByRole("button", { name: "Remove b.png" }).focus();
    await emit(page, "native-menu-action", "view.models");
    await byName(page, "Model library").waitFor();
    // Meanwhile b.png leaves the list (another window removed it).
    await page.evaluate((s) => {
      window.__fakeAnswers.get_snapshot = s;
      window.__emit("state-changed");
    }, ready((s) => (s.media = s.media.filter((m) => m.id !== "b.png"))));
    await page.getByRole("button", { name: "Remove b.png" }).waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    const next = await page.waitForFunction(() => document.activeElement !== document.body && document.activeElement?.closest("[aria-label=Media]"));
    assert.ok(next);
    await context.close();
  });
});

describe("the focus when its control is replaced or goes away", () => {
  test("Enter on \"Upscale selected\" leaves the focus on \"Cancel queue\"", async () => {
    const s = ready();
    const running = ready((x) => {
      x.runtime = { ...x.runtime, active_job_id: "j2", status_title: "Processing" };
      x.jobs.unshift({ ...x.jobs[0], id: "j2", status: "running", output_path: "" });
    });
    const { page, context } = await openPage(s, { start_jobs: null });
    await page.evaluate((next) => (window.__fakeAnswers.get_snapshot = next), running);
    await button(page, "Upscale selected").focus();
    await page.keyboard.press("Enter");
    await button(page, "Cancel queue").waitFor();
    await focusOn(page, { name: "Cancel queue", dialog: "" });
    await context.close();
  });

  // The cancel under way does not answer presses, yet it keeps the focus the key gave it (a
  // disabled control would drop it to the page's body) until the Start that replaces it takes it.
  for (const key of ["Enter", "Space"]) {
    test(`${key} on "Cancel queue" keeps the focus on it while it cancels, and in the status bar after`, async () => {
      const running = ready((x) => {
        x.runtime = { ...x.runtime, active_job_id: "j2", status_title: "Processing" };
        x.jobs.unshift({ ...x.jobs[0], id: "j2", media_id: "b.png", status: "running", output_path: "" });
      });
      const { page, context, errors } = await openPage(running, { cancel_jobs: { hold: true } });
      await page.waitForFunction(() =>
        [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Cancel queue" && !b.hasAttribute("aria-disabled")),
      );
      await button(page, "Cancel queue").focus();
      await page.keyboard.press(key);
      const cancelling = page.getByRole("button", { name: "Cancelling…", exact: true });
      await cancelling.waitFor();
      await focusOn(page, { name: "Cancelling…", dialog: "" });
      assert.equal(await cancelling.getAttribute("aria-disabled"), "true");
      // A second press while it cancels asks nothing more.
      await page.keyboard.press(key);
      await page.keyboard.press("Shift+Tab");
      await focusOn(page, { name: "Open", dialog: "" }); // "Add selected to queue" is off while it cancels
      await page.keyboard.press("Tab");
      await focusOn(page, { name: "Cancelling…", dialog: "" });
      assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === "cancel_jobs").length), 1);
      await page.evaluate((idle) => {
        window.__fakeAnswers.get_snapshot = idle;
        window.__release("cancel_jobs", null);
      }, ready((x) => x.jobs.unshift({ ...x.jobs[0], id: "j2", media_id: "b.png", status: "cancelled", output_path: "" })));
      await button(page, "Upscale selected").waitFor();
      // The cancel gone, the focus stays among the status bar's controls.
      await page.waitForFunction(() => document.activeElement?.closest("footer[aria-label=Status]"));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test("Enter on \"Run Benchmark\" leaves the focus on \"Cancel Benchmark\"", async () => {
    const s = ready();
    const { page, context } = await openPage(s, { start_benchmark: null });
    await emit(page, "native-menu-action", "view.performance");
    const panel = byName(page, "Performance & Diagnostics");
    await button(panel, "Run Benchmark").focus();
    await page.evaluate(
      (next) => (window.__fakeAnswers.get_snapshot = next),
      { ...s, runtime: { ...s.runtime, active_job_id: "benchmark-1", status_title: "Benchmark running" } },
    );
    await page.keyboard.press("Enter");
    await button(panel, "Cancel Benchmark").waitFor();
    await focusOn(page, { name: "Cancel Benchmark", dialog: "Performance & Diagnostics" });
    await context.close();
  });

  test("removing a model in the library's Installed list leaves the focus on the next row's Remove", async () => {
    const both = ready((x) => install(x, "hat_s_x4"));
    const { page, context } = await openPage(both, { remove_model: null });
    await emit(page, "native-menu-action", "view.models");
    const library = byName(page, "Model library");
    await library.getByRole("button", { name: /^Installed/ }).click();
    await page.evaluate((next) => (window.__fakeAnswers.get_snapshot = next), ready());
    await button(library, "Remove HAT-S ×4").focus();
    await page.keyboard.press("Enter");
    await button(library, "Remove HAT-S ×4").waitFor({ state: "detached" });
    await focusOn(page, { name: "Remove SPAN ×4 NomosUni", dialog: "Model library" });
    await context.close();
  });

  test("Enter in \"Recipe name\" saves it and leaves the focus on \"Save as recipe…\"", async () => {
    const s = ready();
    const saved = ready((x) => (x.recipes = [
      { id: "r1", name: "Scans", task: "upscale", model_id: "span_photo_x4", output_scale: 4, tile_size: 256, halo: 32,
        precision: "fp32", safe_memory: false, quality: "quick", stages: [] },
    ]));
    const { page, context } = await openPage(s, { save_recipe: null });
    await page.evaluate((next) => (window.__fakeAnswers.get_snapshot = next), saved);
    await button(page, "Save as recipe…").press("Enter");
    const field = page.getByRole("textbox", { name: "Recipe name" });
    await focusOn(page, { name: "Recipe name", dialog: "" });
    await field.fill("Scans");
    await page.keyboard.press("Enter");
    await field.waitFor({ state: "detached" });
    await focusOn(page, { name: "Save as recipe…", dialog: "" });
    await context.close();
  });
});
