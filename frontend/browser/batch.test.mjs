// A running batch in chromium against the fake native side, its jobs changing as the back end
// changes them: between two jobs the runtime names no job for a moment while the next one waits.
// The queue keeps one "Cancel queue" through it all, so a press right after a job change cancels.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, install, item, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const job = (media, status, output = "") => ({
  id: `j-${media}`, media_id: media, media_name: media, media_kind: "image", status, progress: status === "completed" ? 100 : 0,
  output_path: output, error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0,
});

/** Three images in batch mode with the Quick model installed; `active` is the runtime's job. */
const batch = (active, title, jobs) =>
  install(
    snapshot((s) => {
      s.settings = settings({ selected_model_id: "span_photo_x4", batch_mode: true });
      s.media = [item("a.png", { selected: true }), item("b.png"), item("c.png")];
      s.jobs = jobs;
      s.runtime = { ...s.runtime, active_job_id: active, status_title: title, status_detail: "" };
    }),
    "span_photo_x4",
  );

// The status title, before its " · 2 queued".
const title = (page, text) =>
  page.waitForFunction((t) => document.querySelector("[data-testid=status-title]")?.textContent.split(" · ")[0] === t, text);
const snapshotCalls = async (page) => (await callsOf(page, "get_snapshot")).length;

/**
 * Makes the back end answer `next`, hands the page the engine's `message` (if any) and tells it
 * that the state changed; waits until the page has read the state and shows `shown` as its title.
 */
async function stateChanged(page, next, shown, message = null) {
  const before = await snapshotCalls(page);
  await page.evaluate(([s, m]) => {
    window.__fakeAnswers.get_snapshot = s;
    if (m) window.__emit("worker-message", m);
    window.__emit("state-changed");
  }, [next, message]);
  await page.waitForFunction((n) => window.__calls.filter((c) => c.name === "get_snapshot").length > n, before);
  await title(page, shown);
}

const presses = {
  pointer: async (page, cancel) => {
    const box = await cancel.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  },
  keyboard: async (page) => page.keyboard.press("Enter"),
};

describe("a running batch keeps one Cancel control", () => {
  for (const output of ["/out/a_x4.png", ""]) {
    for (const [way, press] of Object.entries(presses)) {
      const between = output ? "with a finished output between the jobs" : "with no output between the jobs";
      test(`${between}, a ${way} press 0.2 s after a job change cancels`, async () => {
        const idle = batch("", "Ready", []);
        const { page, context, errors } = await open({
          answers: { bootstrap: idle, get_snapshot: idle, start_jobs: null, cancel_jobs: null },
        });
        await loaded(page);
        await page.evaluate(
          (s) => (window.__fakeAnswers.get_snapshot = s),
          batch("j-a.png", "Queued", [job("a.png", "starting"), job("b.png", "queued"), job("c.png", "queued")]),
        );
        await page.getByRole("button", { name: "Start 3 items", exact: true }).click();
        const cancel = page.getByRole("button", { name: "Cancel queue", exact: true });
        await cancel.waitFor();
        // From here on: the Cancel control shown, and every start-type button the status bar renders.
        await page.evaluate(() => {
          const bar = document.querySelector("footer[aria-label=Status]");
          window.__cancel = [...bar.querySelectorAll("button")].find((b) => b.textContent.trim() === "Cancel queue");
          window.__startsSeen = [];
          const look = () => {
            for (const b of bar.querySelectorAll("button")) {
              const text = b.textContent.trim();
              if (/^(Start |Upscale selected|Download )/.test(text)) window.__startsSeen.push(text);
            }
          };
          new MutationObserver(look).observe(bar, { childList: true, subtree: true, characterData: true });
        });
        await page.waitForFunction(() => !window.__cancel.hasAttribute("aria-disabled"));
        await page.evaluate(() => window.__emit("worker-message", { type: "job_started", data: { job_id: "j-a.png" } }));
        await title(page, "Processing");
        // The bar as drawn at every change and every frame until the next job runs.
        await page.evaluate(() => {
          const bar = document.querySelector("footer[aria-label=Status]");
          window.__frames = [];
          const sample = () => {
            const cancel = [...bar.querySelectorAll("button")].find((b) => /^Cancel/.test(b.textContent.trim()));
            const add = [...bar.querySelectorAll("button")].find((b) => /^Add /.test(b.textContent.trim()));
            const box = cancel?.getBoundingClientRect();
            window.__frames.push({
              height: bar.getBoundingClientRect().height,
              cancel: box ? [box.x, box.y, box.width, box.height].join(",") : "none",
              title: bar.querySelector("[data-testid=status-title]").textContent,
              progress: bar.querySelector("[role=progressbar]") !== null,
              add: add ? `${add.textContent.trim()}${add.disabled ? " (off)" : ""}` : "",
            });
          };
          sample();
          window.__sampler = new MutationObserver(sample);
          window.__sampler.observe(bar, { childList: true, subtree: true, characterData: true, attributes: true });
          const frame = () => {
            if (!window.__sampler) return;
            sample();
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        });

        // The job change, in the back end's order: the job's end, the runtime naming no job while
        // the next waits, then the next job named, then its start. Meanwhile the bar shows the
        // moment after, when the next job is picked.
        await stateChanged(
          page,
          batch("", "Complete", [job("a.png", "completed", output), job("b.png", "queued"), job("c.png", "queued")]),
          "Queued",
          { type: "job_completed", data: { job_id: "j-a.png", output_path: output } },
        );
        if (output) await page.getByRole("button", { name: "Reveal", exact: true }).waitFor();
        await stateChanged(page, batch("j-b.png", "Queued", [job("a.png", "completed", output), job("b.png", "starting"), job("c.png", "queued")]), "Queued");
        await page.evaluate(() => window.__emit("worker-message", { type: "job_started", data: { job_id: "j-b.png" } }));
        await title(page, "Processing");
        const frames = await page.evaluate(() => {
          window.__sampler.disconnect();
          window.__sampler = null;
          return window.__frames;
        });
        // The bar neither shrank nor moved its Cancel control, showed no finished state between
        // the two jobs, and kept its progress bar; the add control, once shown, kept its state.
        const one = (key) => [...new Set(frames.map((f) => f[key]))];
        assert.deepEqual(one("height"), [frames[0].height], "the bar's height changed");
        assert.deepEqual(one("cancel"), [frames[0].cancel], "Cancel queue moved");
        assert.deepEqual(one("progress"), [true]);
        assert.deepEqual(frames.filter((f) => /Complete/.test(f.title)), []);
        assert.ok(new Set(frames.map((f) => f.add).filter(Boolean)).size <= 1, JSON.stringify(one("add")));

        const held = await page.evaluate(() => {
          const now = [...document.querySelectorAll("footer[aria-label=Status] button")].find((b) => b.textContent.trim() === "Cancel queue");
          return { same: now === window.__cancel, settling: now?.hasAttribute("aria-disabled"), focused: document.activeElement === now };
        });
        assert.deepEqual(await page.evaluate(() => window.__startsSeen), [], "a start button showed between the jobs");
        // The focus followed the pressed Start to the Cancel that took its place, and stays there.
        assert.deepEqual(held, { same: true, settling: false, focused: true });
        await page.waitForTimeout(200); // the press under test comes 0.2 s after the job change
        await press(page, cancel);
        await page.waitForFunction(() => window.__calls.some((c) => c.name === "cancel_jobs"));
        assert.equal((await callsOf(page, "start_jobs")).length, 1);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
