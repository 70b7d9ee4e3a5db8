// What the page says when work cannot start or be added, in chromium against the fake native
// side: the reason, not only what the choice would do.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { install, item, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const job = (media, status) => ({
  id: `j-${media}`, media_id: media, media_name: media, media_kind: "image", status, progress: 0, output_path: "", error: "",
  created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0,
});

/** c.png runs and is selected; `change` adds to the snapshot. */
const running = (change = () => {}) =>
  install(
    snapshot((s) => {
      s.settings = settings({ selected_model_id: "span_photo_x4" });
      s.media = [item("a.png"), item("b.png"), item("c.png", { selected: true })];
      s.jobs = [job("c.png", "running")];
      s.runtime = { ...s.runtime, active_job_id: "j-c.png", status_title: "Upscaling", status_detail: "Tile 1 of 4" };
      change(s);
    }),
    "span_photo_x4",
  );

const openWith = async (s) => {
  const opened = await open({ answers: { bootstrap: s, get_snapshot: s } });
  await loaded(opened.page);
  return opened;
};

describe("a refusal says what it refuses", () => {
  test("Start Processing on the running item says that it is running", async () => {
    const { page, context, errors } = await openWith(running());
    await page.evaluate(() => window.__emit("native-menu-action", "file.start"));
    const message = page.getByRole("dialog", { name: "Cannot start yet", exact: true });
    await message.getByText("“c.png” is already running.", { exact: true }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("Start Processing on another item while a queue runs says how to add it", async () => {
    const { page, context, errors } = await openWith(
      running((x) => x.media.forEach((m) => (m.selected = m.id === "b.png"))),
    );
    await page.getByRole("button", { name: "Add selected to queue", exact: true }).waitFor();
    await page.evaluate(() => window.__emit("native-menu-action", "file.start"));
    const message = page.getByRole("dialog", { name: "Cannot start yet", exact: true });
    await message
      .getByText("Single processes only “b.png”. A queue is running; add to it with “Add selected to queue”.", { exact: true })
      .waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("with every item of the batch in the queue no “Add 0 to queue” shows, and the pane says why", async () => {
    const s = running((x) => {
      x.settings.batch_mode = true;
      x.jobs.push(job("a.png", "queued"), job("b.png", "queued"));
    });
    const { page, context, errors } = await openWith(s);
    await page.getByRole("button", { name: "Cancel queue", exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: /to queue$/ }).count(), 0);
    await page.getByText("All 3 compatible items are already running or queued.", { exact: true }).waitFor();
    // One item out of the queue again: the button offers to add it.
    await page.evaluate((fresh) => {
      window.__fakeAnswers.get_snapshot = fresh;
      window.__emit("state-changed");
    }, running((x) => {
      x.settings.batch_mode = true;
      x.jobs.push(job("a.png", "queued"));
    }));
    await page.getByRole("button", { name: "Add 1 to queue", exact: true }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
