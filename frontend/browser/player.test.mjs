// Page tests of the video comparison: preparing a selected video's playable copies, the two
// videos played in step, cancelling a preparation, and the one compatible retry after a file
// the player cannot read.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { env } from "node:process";
import { callsOf, clickAt, item, loaded, open, recordClicks, serveMedia, snapshot, startBrowser, stopBrowser, wav } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

/** A selected, ready video "v.mp4" with a finished output, and no other item. */
const withVideo = (change = () => {}) =>
  snapshot((s) => {
    s.media = [item("v.mp4", { kind: "video", width: 640, height: 360, selected: true })];
    s.jobs = [
      { id: "j1", media_id: "v.mp4", media_name: "v.mp4", media_kind: "video", status: "completed", progress: 100,
        output_path: "/out/v_x4.mp4", error: "", created_at: 0, work_key: "", work_units: 0, elapsed_seconds: 0 },
    ];
    s.settings.task = "video";
    change(s);
  });

const playback = (original, enhanced, note = "") => ({
  playback_note: note,
  original_path: "/media/v.mp4",
  enhanced_path: enhanced ? "/out/v_x4.mp4" : "",
  original_url: original,
  enhanced_url: enhanced,
});

// Set BRIVANE_SHOTS to a folder to keep screenshots of the boxes for a look by eye.
const shoot = async (page, name) => env.BRIVANE_SHOTS && page.screenshot({ path: `${env.BRIVANE_SHOTS}/${name}.png` });

/**
 * Checks that a box is centred in `within` (the stage's canvas or the player's viewport) and as
 * wide as its content up to that width less 12-px margins, with its button on one line.
 */
async function assertCentred(box, within, button) {
  const [outer, inner, line] = await Promise.all([
    within.evaluate((node) => node.getBoundingClientRect().toJSON()),
    box.evaluate((node) => node.getBoundingClientRect().toJSON()),
    button.evaluate((node) => [node.getBoundingClientRect().height, node.scrollWidth <= node.clientWidth]),
  ]);
  assert.ok(Math.abs(inner.left - outer.left - (outer.right - inner.right)) <= 1, `box ${inner.left}–${inner.right} in ${outer.left}–${outer.right}`);
  assert.ok(inner.left - outer.left >= 11.5, "the box keeps the canvas's margin");
  assert.ok(line[0] <= 32 && line[1], `button ${line[0]} px high`);
}

async function openWith(prepare, width = 1380) {
  const s = withVideo();
  const opened = await open({
    width,
    answers: { bootstrap: s, get_snapshot: s, prepare_video_comparison: prepare, cancel_video_comparison: null },
  });
  await loaded(opened.page);
  return opened;
}

const videos = (page) =>
  page.evaluate(() =>
    ["original-video", "main-video"].map((id) => {
      const v = document.querySelector(`[data-testid=${id}]`);
      return v && { time: v.currentTime, paused: v.paused, rate: v.playbackRate, src: v.currentSrc };
    }),
  );

describe("the video comparison", () => {
  test("the original and the enhanced video play in step, seek together and change speed together", async () => {
    const original = serveMedia("original.mp4", wav(20));
    const enhanced = serveMedia("enhanced.mp4", wav(20));
    const { page, context, errors } = await openWith(playback(original, enhanced, "Compatible copy"));
    const player = page.getByRole("region", { name: "Video before and after comparison" });
    await player.waitFor();
    const [asked] = await callsOf(page, "prepare_video_comparison");
    assert.equal(asked.args.mediaId, "v.mp4");
    assert.equal(asked.args.forceCompatible, false);
    assert.match(asked.args.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await page.getByTestId("playback-note").getByText("Compatible copy").waitFor();
    // The zoom-in button shows the glyph the stage's does, which the page's font has.
    assert.equal(await player.getByRole("button", { name: "Zoom in" }).textContent(), "+");
    // The "Original" chip stands below the note across the top.
    await page.getByRole("radio", { name: "Original" }).click();
    const rectOf = (locator) => locator.evaluate((node) => node.getBoundingClientRect().toJSON());
    const [note, chip] = await Promise.all([rectOf(page.getByTestId("playback-note")), rectOf(player.getByText("Original", { exact: true }))]);
    assert.ok(chip.top >= note.bottom + 4, `chip from ${chip.top}, note to ${note.bottom}`);
    await page.getByRole("radio", { name: "Split" }).click();

    const split = page.getByRole("slider", { name: "Video before and after comparison" });
    assert.equal(await split.getAttribute("aria-valuetext"), "50% enhanced");
    await player.getByTestId("duration").getByText("0:20").waitFor();
    assert.deepEqual(
      (await videos(page)).map((v) => v.src),
      [original, enhanced],
    );

    await player.getByRole("button", { name: "Play comparison" }).click();
    await player.getByRole("button", { name: "Pause comparison" }).waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=main-video]").currentTime > 0.5);
    const running = await videos(page);
    assert.ok(running.every((v) => !v.paused), JSON.stringify(running));

    // Knocked 3 s out of step, the original is brought back by the next time updates.
    await page.evaluate(() => {
      const o = document.querySelector("[data-testid=original-video]");
      o.currentTime = o.currentTime + 3;
    });
    await page.waitForFunction(() => {
      const o = document.querySelector("[data-testid=original-video]");
      const m = document.querySelector("[data-testid=main-video]");
      return !o.seeking && Math.abs(m.currentTime - o.currentTime) < 0.3;
    });

    // The speed button steps both elements.
    const speed = player.getByRole("button", { name: "Playback speed" });
    assert.equal(await speed.textContent(), "1×");
    await speed.click();
    assert.equal(await speed.textContent(), "1.5×");
    const faster = await videos(page);
    assert.equal(faster[1].rate, 1.5);
    assert.ok(Math.abs(faster[0].rate - 1.5) <= 0.031, JSON.stringify(faster));

    // Space with the page body focused toggles playback; typed into a control it does not.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press(" ");
    await player.getByRole("button", { name: "Play comparison" }).waitFor();
    const position = player.getByRole("slider", { name: "Video position" });
    await position.focus();
    await page.keyboard.press(" ");
    assert.equal(await player.getByRole("button", { name: "Play comparison" }).count(), 1);
    assert.ok((await videos(page)).every((v) => v.paused));
    await position.fill("12");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("video")].every((v) => !v.seeking && Math.abs(v.currentTime - 12) < 0.05),
    );
    assert.equal(await player.getByTestId("current-time").textContent(), "0:12");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("zoomed in, the zoom buttons take presses over the split line and where a pan would start", async () => {
    const { page, context, errors } = await openWith(playback(serveMedia("zoom-original.mp4", wav(3)), serveMedia("zoom-enhanced.mp4", wav(3))));
    const player = page.getByRole("region", { name: "Video before and after comparison" });
    await player.getByTestId("duration").getByText("0:03").waitFor();
    const viewport = await page.getByLabel("Video comparison viewport · scroll to zoom, drag to pan").boundingBox();
    const readout = player.getByRole("group", { name: "Video zoom" }).locator(".readout");
    await page.mouse.move(viewport.x + viewport.width / 2, viewport.y + viewport.height / 2);
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction((node) => node.textContent === "248%", await readout.elementHandle());

    // The line dragged by its handle to just left of "Zoom in", which the zoomed picture reaches.
    const zoomIn = await player.getByRole("button", { name: "Zoom in" }).boundingBox();
    const split = page.getByRole("slider", { name: "Video before and after comparison" });
    const handle = await split.locator(".handle").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(zoomIn.x + zoomIn.width / 2 - 10, handle.y + handle.height / 2, { steps: 4 });
    await page.mouse.up();
    const line = () => split.evaluate((node) => parseFloat(node.style.left));
    const placed = await line();
    assert.ok(Math.abs(viewport.x + placed - (zoomIn.x + zoomIn.width / 2 - 10)) < 1, `line at ${placed}`);
    const bounds = await split.boundingBox();
    assert.ok(bounds.y <= zoomIn.y && bounds.y + bounds.height >= zoomIn.y + zoomIn.height, "the line runs past the button");

    await recordClicks(page);
    const presses = [
      { button: "Zoom in", zoom: "309%", onLine: true },
      // Clear of the line, where a pan would start.
      { button: "Zoom out", zoom: "248%", onLine: false },
      { button: "Fit", zoom: "100%", onLine: false },
    ];
    for (const { button, zoom, onLine } of presses) {
      const target = player.getByRole("button", { name: button, exact: true });
      const shown = await readout.textContent();
      const at = await target.boundingBox();
      assert.equal(Math.abs(at.x + at.width / 2 - viewport.x - placed) <= 32, onLine, `${button} within the line's reach`);
      assert.equal(await clickAt(page, at), button);
      await page.waitForFunction(([node, text]) => node.textContent !== text, [await readout.elementHandle(), shown]);
      assert.equal(await readout.textContent(), zoom);
      assert.equal(await line(), placed, `the line stayed at ${button}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a ready video without output plays alone", async () => {
    const original = serveMedia("alone.mp4", wav(3));
    const s = withVideo((x) => (x.jobs = []));
    const { page, context } = await open({
      answers: { bootstrap: s, get_snapshot: s, prepare_video_comparison: playback(original, ""), cancel_video_comparison: null },
    });
    await loaded(page);
    const player = page.getByRole("region", { name: "Video playback" });
    await player.getByRole("button", { name: "Play video" }).waitFor();
    assert.equal(await page.getByRole("slider", { name: "Video before and after comparison" }).count(), 0);
    assert.equal(await page.getByTestId("original-video").count(), 0);
    const [asked] = await callsOf(page, "prepare_video_comparison");
    assert.equal(asked.args.forceCompatible, false);
    await context.close();
  });

  for (const width of [1280, 900]) {
    test(`at ${width} px the preparation bar is as wide as its text, up to the canvas less its margins`, async () => {
      const { page, context } = await openWith({ hold: true }, width);
      const status = page.getByTestId("video-preparation");
      await status.getByText(/^Preparing video comparison… · \d+s$/).waitFor();
      const stage = page.getByTestId("stage");
      const cancel = page.getByRole("button", { name: "Cancel preview" });
      await assertCentred(status, stage, cancel);
      const canvas = await stage.evaluate((node) => node.getBoundingClientRect().width);
      // A long stage text takes the canvas's width before it wraps.
      await page.evaluate(() =>
        window.__emit("video-comparison-progress", {
          request_id: window.__calls.find((c) => c.name === "prepare_video_comparison").args.requestId,
          media_id: "v.mp4",
          stage: "Converting the enhanced export into a compatible playback copy for this player",
          frame: 1200,
          total: 36000,
        }),
      );
      await status.getByText(/^Converting the enhanced export/).waitFor();
      await assertCentred(status, stage, cancel);
      const wide = await status.evaluate((node) => node.getBoundingClientRect().width);
      assert.ok(wide > canvas / 2 + 1, `bar ${wide} px on a ${canvas}-px canvas`);
      await shoot(page, `preparation-bar-${width}`);
      await context.close();
    });
  }

  test("cancelling a preparation tells the back end and offers a retry", async () => {
    const { page, context } = await openWith({ hold: true });
    const status = page.getByTestId("video-preparation");
    await status.getByText(/^Preparing video comparison… · \d+s$/).waitFor();
    await page.evaluate(() =>
      window.__emit("video-comparison-progress", {
        request_id: window.__calls.find((c) => c.name === "prepare_video_comparison").args.requestId,
        media_id: "v.mp4",
        stage: "Converting",
        frame: 12,
        total: 300,
      }),
    );
    await status.getByText(/^Converting · \d+s · 12 \/ ~300 frames$/).waitFor();
    await assertCentred(status, page.getByTestId("stage"), page.getByRole("button", { name: "Cancel preview" }));
    await page.getByRole("button", { name: "Cancel preview" }).click();
    await page.getByText("Playback conversion cancelled. Your saved export is still available.").waitFor();
    const [asked] = await callsOf(page, "prepare_video_comparison");
    const cancels = await callsOf(page, "cancel_video_comparison");
    assert.deepEqual(cancels.map((c) => c.args.requestId), [asked.args.requestId]);

    // The late answer is dropped; the retry asks again.
    await page.evaluate(() => window.__release("prepare_video_comparison", { playback_note: "", original_path: "/x", enhanced_path: "" }));
    await page.getByRole("button", { name: "Retry comparison" }).click();
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === "prepare_video_comparison").length === 2);
    assert.equal(await page.getByRole("region", { name: /^Video/ }).count(), 0);
    await context.close();
  });

  for (const width of [1280, 900]) {
    test(`a file the player cannot read (media error 4) causes exactly one forced retry (${width} px)`, async () => {
      const original = serveMedia("fine.mp4", wav(3));
      const broken = serveMedia("broken.mp4", randomBytes(64 * 1024));
      const { page, context, errors } = await openWith(playback(original, broken), width);
      const player = page.getByRole("region", { name: "Video before and after comparison" });
      // The first failure asks for compatible copies; they fail the same way and are then shown,
      // and a further request would have been made in the same turn as the text.
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "prepare_video_comparison").length >= 2);
      await player
        .getByText(
          "Enhanced video could not be loaded in this player (media error 4). Retry the comparison or open the saved file.",
        )
        .waitFor();
      await player.getByRole("button", { name: "Retry comparison" }).waitFor();
      // The error box takes the width its text needs, beyond half the viewport.
      const viewport = page.getByLabel("Video comparison viewport · scroll to zoom, drag to pan");
      const errorBox = player.getByRole("alert");
      await assertCentred(errorBox, viewport, player.getByRole("button", { name: "Retry comparison" }));
      const [wide, room] = await Promise.all([errorBox, viewport].map((l) => l.evaluate((node) => node.getBoundingClientRect().width)));
      assert.ok(wide > room / 2 + 1, `error box ${wide} px in a ${room}-px viewport`);
      await shoot(page, `player-error-${width}`);
      const asked = await callsOf(page, "prepare_video_comparison");
      assert.deepEqual(asked.map((c) => c.args.forceCompatible), [false, true]);
      assert.equal(new Set(asked.map((c) => c.args.requestId)).size, 2);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
