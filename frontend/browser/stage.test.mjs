// Page tests of the preview stage: the drop well, the before/after split with pointer and keys,
// the M peek, wheel zoom, and tiles painted while the engine works.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Buffer } from "node:buffer";
import { env } from "node:process";
import { callsOf, clickAt, item, loaded, open, recordClicks, serveMedia, snapshot, startBrowser, stopBrowser, wav } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const picture = (width, height, colour) =>
  "data:image/svg+xml;base64," +
  Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><rect width="100%" height="100%" fill="${colour}"/></svg>`,
  ).toString("base64");

/** Item a.png (4000 × 3000) with a picture and a finished comparison for its newest output. */
const compared = (change = () => {}) =>
  snapshot((s) => {
    s.media = [item("a.png", { selected: true, preview_data_url: picture(400, 300, "#246") }), item("b.png")];
    Object.assign(s.runtime, {
      comparison_media_id: "a.png",
      comparison_output_path: "/out/a_x4.png",
      comparison_preview_data_url: picture(400, 300, "#fd4"),
    });
    change(s);
  });

async function openCompared(change) {
  const s = compared(change);
  const opened = await open({ answers: { bootstrap: s, get_snapshot: s, request_image_comparison: null } });
  await loaded(opened.page);
  return opened;
}

const slider = (page) => page.getByRole("slider", { name: "Before and after comparison" });
const valueText = (page) => slider(page).getAttribute("aria-valuetext");
const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, "element is laid out");
  return b;
};
const transform = (page) => page.locator(".picture").evaluate((node) => node.style.transform);

describe("the preview stage", () => {
  test("the drop well reads \"Drop to add\" while files are dragged over the window", async () => {
    const empty = snapshot((s) => {
      s.media = [];
      s.jobs = [];
    });
    const { page, context } = await open({ answers: { bootstrap: empty, get_snapshot: empty } });
    await loaded(page);
    const well = page.getByRole("button", { name: "Add photos or videos: drop them here or click to choose files" });
    await well.getByText("Drop photos or videos here").waitFor();
    await page.evaluate(() => window.__emit("webview-drag-drop", { type: "enter", paths: ["/x.png"] }));
    await well.getByText("Drop to add").waitFor();
    await page.evaluate(() => window.__emit("webview-drag-drop", { type: "leave" }));
    await well.getByText("Drop photos or videos here").waitFor();
    await context.close();
  });

  test("at 900 px the drop well's picture emptied behind another pane is drawn at its size when the preview shows", async () => {
    const { page, context } = await open({ width: 900, height: 700 });
    await loaded(page);
    await page.locator(".picture img.source, .stage .error-card").first().waitFor();
    await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name: "Media" }).click();
    await page.locator(".preview-pane").waitFor({ state: "hidden" });
    await page.evaluate(() => {
      const next = structuredClone(window.__fakeAnswers.get_snapshot);
      next.media = [];
      next.jobs = [];
      window.__fakeAnswers.get_snapshot = next;
      window.__emit("state-changed");
    });
    const canvas = page.locator(".drop-well canvas");
    await canvas.waitFor({ state: "attached" });
    await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name: "Preview" }).click();
    await canvas.waitFor();
    await page.waitForFunction(() => {
      const node = document.querySelector(".drop-well canvas");
      return node.width === Math.max(1, Math.round(node.clientWidth * Math.min(2, devicePixelRatio)));
    });
    assert.ok((await canvas.evaluate((node) => node.width)) > 100);
    await context.close();
  });

  test("the split follows the pointer and the keys, never past the picture's visible edges", async () => {
    const { page, context, errors } = await openCompared();
    assert.equal(await valueText(page), "50% enhanced");
    assert.equal(await page.getByRole("radiogroup", { name: "Comparison view" }).getByRole("radio", { name: "Split" }).getAttribute("aria-checked"), "true");
    const stage = await box(page.getByTestId("stage"));
    const shown = await box(page.locator(".picture img.source"));
    const handle = await box(slider(page).locator(".handle"));

    // Dragged far left of the picture: the line stops at its left edge.
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + 2, handle.y, { steps: 4 });
    await page.mouse.up();
    assert.equal(await valueText(page), "100% enhanced");
    const line = await box(slider(page).locator(".bar"));
    assert.ok(Math.abs(line.x + 1 - shown.x) < 1.5, `line at ${line.x}, picture from ${shown.x}`);

    // A press beside the line (within 32 px) grabs it and it jumps to the pointer.
    await page.mouse.move(shown.x + 20, shown.y + shown.height / 2);
    await page.mouse.down();
    await page.mouse.move(shown.x + shown.width / 4, shown.y + shown.height / 2, { steps: 3 });
    await page.mouse.up();
    assert.equal(await valueText(page), "75% enhanced");

    await slider(page).focus();
    for (const [key, text] of [
      ["End", "0% enhanced"],
      ["Home", "100% enhanced"],
      ["ArrowRight", "99% enhanced"],
      ["PageUp", "89% enhanced"],
      ["ArrowDown", "90% enhanced"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await valueText(page), text, key);
    }

    // In the other views the line takes neither keys nor focus.
    await page.getByRole("radio", { name: "Enhanced" }).click();
    assert.equal(await page.getByRole("radio", { name: "Enhanced" }).getAttribute("title"), "Show only the result");
    assert.equal(await page.locator(".split-line").getAttribute("tabindex"), "-1");
    assert.equal(await page.locator(".split-line").getAttribute("aria-hidden"), "true");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("holding M peeks at the original, except while typing; losing focus ends it", async () => {
    const { page, context } = await openCompared();
    const clip = () => page.locator(".picture img.result").evaluate((node) => node.style.clipPath);
    const original = page.locator(".chip", { hasText: "Original" });
    assert.equal(await clip(), "inset(0px 0px 0px 50%)");

    await page.keyboard.down("m");
    await original.waitFor();
    assert.equal(await clip(), "inset(0px 0px 0px 100%)");
    await page.keyboard.up("m");
    await original.waitFor({ state: "detached" });

    await page.keyboard.down("m");
    await original.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await original.waitFor({ state: "detached" });
    await page.keyboard.up("m");

    // Typing an "m" into a text field leaves the view alone.
    await page.evaluate(() => {
      const field = document.createElement("input");
      field.id = "typing";
      document.body.append(field);
    });
    await page.locator("#typing").focus();
    await page.keyboard.down("m");
    assert.equal(await page.locator("#typing").inputValue(), "m");
    assert.equal(await original.count(), 0);
    assert.equal(await clip(), "inset(0px 0px 0px 50%)");
    await page.keyboard.up("m");
    await context.close();
  });

  test("wheel zoom about the pointer, and back out to fit recentres the picture", async () => {
    const { page, context } = await openCompared();
    const stage = await box(page.getByTestId("stage"));
    const fitted = await box(page.locator(".picture img.source"));
    const readout = page.getByRole("group", { name: "Preview zoom" }).locator(".readout");
    assert.equal(await transform(page), "translate(-50%, -50%) translate(0px, 0px) scale(1)");
    await page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height * 0.3);
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.querySelector(".readout")?.textContent === "197%");
    const zoomed = await transform(page);
    assert.doesNotMatch(zoomed, /translate\(0px, 0px\)/);
    // Home on the zoomed picture puts the line at the visible left edge: the canvas's.
    await slider(page).focus();
    await page.keyboard.press("Home");
    const line = await box(slider(page).locator(".bar"));
    assert.ok(line.x + 1 - stage.x < 1.5, `line at ${line.x}, stage from ${stage.x}`);

    await page.mouse.move(stage.x + stage.width * 0.2, stage.y + stage.height * 0.7);
    for (let i = 0; i < 9; i++) await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => document.querySelector(".readout")?.textContent === "100%");
    assert.equal(await transform(page), "translate(-50%, -50%) translate(0px, 0px) scale(1)");
    // Twice the zoom at which one source pixel fills one screen pixel.
    assert.equal(await readout.getAttribute("title"), `Dynamic maximum ${Math.round((2 * 4000 * 100) / fitted.width)}%`);
    assert.equal(await page.getByRole("button", { name: "Fit" }).getAttribute("aria-pressed"), "true");
    await context.close();
  });

  test("a small picture enlarged to fit reads 100%; its 1:1 zoom reads below it", async () => {
    const s = snapshot((s) => {
      s.media = [item("small.png", { selected: true, width: 64, height: 48, preview_data_url: picture(64, 48, "#246") })];
    });
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s } });
    await loaded(page);
    const readout = page.getByRole("group", { name: "Preview zoom" }).locator(".readout");
    await page.locator(".picture img.source").waitFor();
    const fitted = await box(page.locator(".picture img.source"));
    assert.ok(fitted.width > 64 * 4, `fitted ${fitted.width} wide`);
    // The read-out is the zoom against the fit, which is 1 however much the picture was enlarged.
    assert.equal(await readout.textContent(), "100%");
    assert.equal(await page.getByRole("button", { name: "Fit" }).getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "1:1" }).click();
    assert.equal(await readout.textContent(), `${Math.round((64 / fitted.width) * 100)}%`);
    assert.equal(await page.getByRole("button", { name: "1:1" }).getAttribute("aria-pressed"), "true");
    // The most it zooms in is eight times the fit.
    assert.equal(await readout.getAttribute("title"), "Dynamic maximum 800%");
    await context.close();
  });

  test("tiles of the running job are painted on the canvas; a burst passes the 75 ms gate once", async () => {
    const s = snapshot((s) => {
      s.media = [item("a.png", { selected: true, width: 400, height: 300, preview_data_url: picture(400, 300, "#246") })];
      s.jobs = [{ ...s.jobs[0], id: "j9", status: "running", output_path: "" }];
      s.runtime.active_job_id = "j9";
    });
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s } });
    await loaded(page);
    await page.evaluate(() => {
      const red = document.createElement("canvas");
      red.width = red.height = 64;
      const context = red.getContext("2d");
      context.fillStyle = "#f00";
      context.fillRect(0, 0, 64, 64);
      const jpeg = red.toDataURL("image/jpeg");
      const base64 = jpeg.slice(jpeg.indexOf(",") + 1);
      window.__emit("worker-message", { type: "tile_update", data: { job_id: "j9", phase: "started", output_x: 0, output_y: 0, output_width: 64, output_height: 64, image_width: 1600, image_height: 1200 } });
      for (let i = 0; i < 10; i++) {
        window.__emit("worker-message", { type: "tile_update", data: { job_id: "j9", phase: "completed", output_x: 64 * i, output_y: 0, output_width: 64, output_height: 64, image_width: 1600, image_height: 1200, jpeg_base64: base64 } });
      }
    });
    await page.locator(".progressive.shown").waitFor();
    await page.waitForFunction(() => document.querySelector(".progressive")?.dataset.pending === "0");
    // The first tile (red) is painted at the top left, over the preview (blue); the canvas is
    // in pieces, the first of which holds the top left corner.
    const [r, g, b] = await page.locator(".progressive canvas").first().evaluate((canvas) => [...canvas.getContext("2d").getImageData(4, 4, 1, 1).data]);
    assert.deepEqual([r > 200, g < 50, b < 50], [true, true, true]);
    // 10 completed tiles arrived in one burst: only the first passed the 75 ms gate.
    const [r2] = await page.locator(".progressive canvas").first().evaluate((canvas) => [...canvas.getContext("2d").getImageData(64 + 4, 4, 1, 1).data]);
    assert.ok(r2 < 100, "a tile that came too soon is not painted");
    // The canvas holds the picture as shown (in device pixels), not the 1600-pixel output.
    const [shown, drawn] = await page.evaluate(() => {
      const piece = document.querySelector(".progressive canvas");
      return [document.querySelector(".picture").getBoundingClientRect().width * devicePixelRatio, piece.width / (parseFloat(piece.style.width) / 100)];
    });
    assert.ok(Math.abs(drawn - shown) <= 1 && drawn < 1600, `canvas ${drawn} for a picture shown ${shown} wide`);
    await context.close();
  });

  test("the active tile's box stands on its tile and hides once that tile is drawn", async () => {
    const s = snapshot((s) => {
      s.media = [item("tall.png", { selected: true, width: 500, height: 1300, preview_data_url: picture(500, 1300, "#246") })];
      s.jobs = [{ ...s.jobs[0], id: "j9", media_id: "tall.png", status: "running", output_path: "" }];
      s.runtime.active_job_id = "j9";
    });
    const { page, context, errors } = await open({ answers: { bootstrap: s, get_snapshot: s } });
    await loaded(page);
    await page.locator(".picture img.source").waitFor();
    const send = (phase, x, y, picture = false) =>
      page.evaluate(
        ([phase, x, y, picture]) => {
          const data = { job_id: "j9", phase, output_x: x, output_y: y, output_width: 512, output_height: 512, image_width: 2000, image_height: 5200 };
          if (picture) {
            const red = document.createElement("canvas");
            red.width = red.height = 32;
            red.getContext("2d").fillRect(0, 0, 32, 32);
            const jpeg = red.toDataURL("image/jpeg");
            data.jpeg_base64 = jpeg.slice(jpeg.indexOf(",") + 1);
          }
          window.__emit("worker-message", { type: "tile_update", data });
        },
        [phase, x, y, picture],
      );
    const tileBox = page.locator(".tile-box");

    await send("started", 512, 1024);
    await tileBox.waitFor();
    // Placed on the tile's own pixels of the output picture.
    const shown = await box(page.locator(".picture"));
    const framed = await box(tileBox);
    const expected = { x: shown.x + (512 / 2000) * shown.width, y: shown.y + (1024 / 5200) * shown.height, width: (512 / 2000) * shown.width };
    for (const key of ["x", "y", "width"]) assert.ok(Math.abs(framed[key] - expected[key]) < 1, `${key} ${framed[key]} against ${expected[key]}`);
    await send("completed", 512, 1024, true);
    await tileBox.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector(".progressive")?.dataset.pending === "0");

    // Once the canvas is prepared, a tile finished without a picture hides its own box only.
    await send("started", 1536, 4608);
    await tileBox.waitFor();
    await send("completed", 1024, 4608);
    await send("completed", 1536, 4608);
    await tileBox.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("at 900 px tiles finished while the preview pane is hidden are there when it shows again, with the grid and the active box", async () => {
    const s = snapshot((s) => {
      s.media = [item("a.png", { selected: true, width: 400, height: 300, preview_data_url: picture(400, 300, "#246") })];
      s.jobs = [{ ...s.jobs[0], id: "j9", status: "running", output_path: "" }];
      s.runtime.active_job_id = "j9";
    });
    const { page, context, errors } = await open({ width: 900, height: 700, answers: { bootstrap: s, get_snapshot: s } });
    await loaded(page);
    await page.locator(".picture img.source").waitFor();
    const pane = page.locator(".preview-pane");
    const choose = async (name, shown) => {
      await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name }).click();
      await pane.waitFor({ state: shown ? "visible" : "hidden" });
    };
    // Tiles of 400 × 300 in a 1600 × 1200 output, in a 4 × 4 grid.
    const send = (phase, column, row, colour = "") =>
      page.evaluate(
        ([phase, column, row, colour]) => {
          const data = { job_id: "j9", phase, output_x: 400 * column, output_y: 300 * row, output_width: 400, output_height: 300, image_width: 1600, image_height: 1200, active_tile_size: 100 };
          if (colour) {
            const tile = document.createElement("canvas");
            tile.width = 40;
            tile.height = 30;
            const context = tile.getContext("2d");
            context.fillStyle = colour;
            context.fillRect(0, 0, 40, 30);
            const jpeg = tile.toDataURL("image/jpeg");
            data.jpeg_base64 = jpeg.slice(jpeg.indexOf(",") + 1);
          }
          window.__emit("worker-message", { type: "tile_update", data });
        },
        [phase, column, row, colour],
      );
    const drawn = () => page.waitForFunction(() => document.querySelector(".progressive")?.dataset.pending === "0");
    // Completed tiles closer than 75 ms on the page's clock are not drawn: the next one waits that out.
    const paced = () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    // The canvas's colour at a point given in fractions of the picture, or null where no piece of it lies.
    const colourAt = (x, y) =>
      page.evaluate(
        ([x, y]) => {
          for (const piece of document.querySelectorAll(".progressive canvas")) {
            const [left, top, width, height] = ["left", "top", "width", "height"].map((side) => parseFloat(piece.style[side]) / 100);
            if (x < left || x >= left + width || y < top || y >= top + height) continue;
            const px = Math.floor(((x - left) / width) * piece.width);
            const py = Math.floor(((y - top) / height) * piece.height);
            return [...piece.getContext("2d").getImageData(px, py, 1, 1).data];
          }
          return null;
        },
        [x, y],
      );
    const isRed = (c) => c !== null && c[0] > 200 && c[1] < 60 && c[2] < 60 && c[3] === 255;
    const isGreen = (c) => c !== null && c[0] < 60 && c[1] > 200 && c[2] < 60 && c[3] === 255;

    // The first tile lands while the preview shows, the second while it is hidden.
    await send("started", 0, 0);
    await send("completed", 0, 0, "#f00");
    await drawn();
    await choose("Enhance", false);
    await paced();
    await send("started", 1, 0);
    await send("completed", 1, 0, "#0f0");
    await drawn();
    await send("started", 2, 0);

    await choose("Preview", true);
    await page.locator(".progressive.shown .tile-grid").waitFor();
    assert.ok(isRed(await colourAt(0.125, 0.125)), "the tile drawn before the pane was hidden");
    assert.ok(isGreen(await colourAt(0.375, 0.125)), "the tile drawn while the pane was hidden");
    const rest = await colourAt(0.875, 0.875);
    assert.ok(rest === null || rest[3] === 0, `nothing painted where no tile finished: ${rest}`);
    const shown = await box(page.locator(".picture"));
    const framed = await box(page.locator(".tile-box"));
    assert.ok(Math.abs(framed.x - (shown.x + shown.width / 2)) < 1 && Math.abs(framed.width - shown.width / 4) < 1, `box at ${framed.x}, ${framed.width} wide`);

    // A tile after the pane shows again joins the others; none of them is lost.
    await paced();
    await send("completed", 2, 0, "#f00");
    await drawn();
    await page.locator(".tile-box").waitFor({ state: "detached" });
    assert.ok(isRed(await colourAt(0.625, 0.125)), "the tile drawn after the pane showed again");
    assert.ok(isRed(await colourAt(0.125, 0.125)), "the first tile is still there");
    assert.ok(isGreen(await colourAt(0.375, 0.125)), "the second tile is still there");
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The picture and the video player each keep their zoom and pan while the preview pane is
  // hidden behind another pane.
  const kept = [
    {
      name: "picture",
      answers: () => ({ bootstrap: compared(), get_snapshot: compared(), request_image_comparison: null }),
      zoom: "Preview zoom",
      picture: ".stage > .picture",
      ready: (page) => page.locator(".picture img.result").waitFor(),
    },
    {
      name: "video comparison",
      answers: () => {
        const s = snapshot((s) => {
          s.media = [item("v.mp4", { kind: "video", width: 640, height: 360, selected: true })];
          s.jobs = [{ ...s.jobs[0], media_id: "v.mp4", media_name: "v.mp4", media_kind: "video", output_path: "/out/v_x4.mp4" }];
          s.settings.task = "video";
        });
        const playback = {
          playback_note: "",
          original_path: "/media/v.mp4",
          enhanced_path: "/out/v_x4.mp4",
          original_url: serveMedia("kept-original.mp4", wav(3)),
          enhanced_url: serveMedia("kept-enhanced.mp4", wav(3)),
        };
        return { bootstrap: s, get_snapshot: s, prepare_video_comparison: playback, cancel_video_comparison: null };
      },
      zoom: "Video zoom",
      picture: "[data-testid=video-comparison] .picture",
      ready: (page) => page.getByTestId("duration").getByText("0:03").waitFor(),
    },
  ];
  for (const { name, answers, zoom, picture, ready } of kept) {
    test(`at 900 px a zoomed and panned ${name} keeps its view while another pane shows`, async () => {
      const { page, context } = await open({ width: 900, height: 700, answers: answers() });
      await loaded(page);
      await ready(page);
      // Zoomed and pressed a quarter of the way in, clear of the split line in the middle.
      const stage = await box(page.getByTestId("stage"));
      const [x, y] = [stage.x + stage.width / 4, stage.y + stage.height / 2];
      await page.mouse.move(x, y);
      for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -100);
      const readout = page.getByRole("group", { name: zoom }).locator(".readout");
      await page.waitForFunction((node) => node.textContent === "248%", await readout.elementHandle());
      await page.mouse.down();
      await page.mouse.move(x + 60, y + 40, { steps: 4 });
      await page.mouse.up();
      const view = () => page.locator(picture).evaluate((node) => node.style.transform);
      const before = await view();
      assert.match(before, /scale\(2\.47/);
      assert.doesNotMatch(before, /translate\(0px, 0px\)/);
      for (const pane of ["Enhance", "Media", "Preview"]) {
        await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name: pane }).click();
        // The stage takes its new size before the frame after next is drawn.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      }
      await page.locator(picture).waitFor();
      assert.equal(await view(), before);
      await context.close();
    });
  }

  test("the zoom stays while other items' jobs start and end; the shown item's job fits it again", async () => {
    const s = compared((s) => {
      s.jobs.push(
        { ...s.jobs[0], id: "jb", media_id: "b.png", status: "queued", output_path: "" },
        { ...s.jobs[0], id: "ja", media_id: "a.png", status: "queued", output_path: "" },
      );
    });
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s, request_image_comparison: null } });
    await loaded(page);
    const readout = page.getByRole("group", { name: "Preview zoom" }).locator(".readout");
    await page.getByRole("button", { name: "1:1" }).click();
    const oneToOne = await readout.textContent();
    assert.notEqual(oneToOne, "100%");
    const emit = (type, jobId) => page.evaluate(([type, jobId]) => window.__emit("worker-message", { type, data: { job_id: jobId, output_path: "/out/b_x4.png" } }), [type, jobId]);
    // The back end's view after each event, so a refresh that follows it keeps what it showed.
    const answer = (title, jobStatus, active) =>
      page.evaluate((fresh) => (window.__fakeAnswers.get_snapshot = fresh), {
        ...s,
        runtime: { ...s.runtime, status_title: title, active_job_id: active },
        jobs: s.jobs.map((j) => (j.id === "jb" ? { ...j, status: jobStatus } : j)),
      });
    const status = page.getByRole("contentinfo", { name: "Status" });
    // An event is handed over in a task of its own; one queued after it runs once it has been.
    const handled = () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

    await answer("Processing", "running", "jb");
    await emit("job_started", "jb");
    await status.getByText("Processing").waitFor();
    await handled();
    assert.equal(await readout.textContent(), oneToOne);
    await answer("Complete", "completed", "");
    await emit("job_completed", "jb");
    // a.png's job waits, so the status bar shows it being picked next.
    await status.getByText(/^Queued/).waitFor();
    await handled();
    assert.equal(await readout.textContent(), oneToOne);

    await emit("job_started", "ja");
    await page.waitForFunction(() => document.querySelector(".readout")?.textContent === "100%");
    await context.close();
  });

  for (const width of [1280, 900]) {
    test(`at ${width} px the comparison error is as wide as its text and stands clear of the zoom controls`, async () => {
      const s = compared((s) => {
        s.runtime.comparison_preview_data_url = "";
        s.runtime.comparison_error = "the completed image is no longer available";
      });
      const { page, context } = await open({ width, answers: { bootstrap: s, get_snapshot: s, request_image_comparison: null } });
      await loaded(page);
      const error = page.getByText("Comparison unavailable: the completed image is no longer available");
      await error.waitFor();
      const rectOf = (locator) => locator.evaluate((node) => node.getBoundingClientRect().toJSON());
      const [stage, shown, controls] = await Promise.all(
        [page.getByTestId("stage"), error, page.getByRole("group", { name: "Preview zoom" })].map(rectOf),
      );
      assert.ok(Math.abs(shown.left - stage.left - (stage.right - shown.right)) <= 1, `error ${shown.left}–${shown.right} in ${stage.left}–${stage.right}`);
      assert.ok(shown.left - stage.left >= 11.5);
      // One line: the text fits the canvas less its margins.
      const lines = await error.evaluate((node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      assert.equal(lines, 1);
      assert.ok(shown.bottom <= controls.top, `error ends at ${shown.bottom}, the zoom controls begin at ${controls.top}`);
      if (env.BRIVANE_SHOTS) await page.screenshot({ path: `${env.BRIVANE_SHOTS}/comparison-error-${width}.png` });
      await context.close();
    });
  }

  test("the playable-copy bar's buttons take presses over the picture's split line", async () => {
    // A finished video's last frame compared with its source while its playable copies are made.
    const s = snapshot((s) => {
      s.media = [item("v.mp4", { kind: "video", width: 640, height: 360, selected: true, preview_data_url: picture(640, 360, "#246") })];
      s.jobs = [{ ...s.jobs[0], media_id: "v.mp4", media_name: "v.mp4", media_kind: "video", output_path: "/out/v_x4.mp4" }];
      s.settings.task = "video";
      Object.assign(s.runtime, { result_preview_data_url: picture(640, 360, "#fd4"), last_output_path: "/out/v_x4.mp4" });
    });
    const { page, context, errors } = await open({
      answers: { bootstrap: s, get_snapshot: s, prepare_video_comparison: { hold: true }, cancel_video_comparison: null },
    });
    await loaded(page);
    await page.locator(".picture img.result").waitFor();
    await page.getByRole("button", { name: "Cancel preview" }).waitFor();
    // Zoomed in (a video's picture has no zoom controls) so that the picture, and with it the
    // line, reaches the bar at the bottom.
    const stage = await box(page.getByTestId("stage"));
    await page.mouse.move(stage.x + stage.width / 2, stage.y + stage.height / 3);
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => /scale\(2\.47/.test(document.querySelector(".stage > .picture").style.transform));

    const line = () => slider(page).evaluate((node) => parseFloat(node.style.left));
    await recordClicks(page);
    for (const { button, call, count } of [
      { button: "Cancel preview", call: "cancel_video_comparison", count: 1 },
      { button: "Retry comparison", call: "prepare_video_comparison", count: 2 },
    ]) {
      const at = await box(page.getByRole("button", { name: button }));
      const handle = await box(slider(page).locator(".handle"));
      await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
      await page.mouse.down();
      await page.mouse.move(at.x + at.width / 2 - 10, handle.y + handle.height / 2, { steps: 4 });
      await page.mouse.up();
      const placed = await line();
      assert.ok(Math.abs(stage.x + placed - (at.x + at.width / 2 - 10)) < 1, `line at ${placed}`);
      const reach = await box(slider(page));
      assert.ok(reach.y <= at.y && reach.y + reach.height >= at.y + at.height, `the line runs past ${button}`);
      assert.equal(await clickAt(page, at), button);
      await page.waitForFunction(([name, n]) => window.__calls.filter((c) => c.name === name).length === n, [call, count]);
      assert.equal(await line(), placed, `the line stayed at ${button}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a ready item without a picture is inspected again once; Try Again asks again", async () => {
    const s = snapshot((s) => {
      s.media = [item("a.png", { selected: true, probe_status: "failed", error: "unsupported codec" }), item("b.png")];
    });
    const { page, context } = await open({ answers: { bootstrap: s, get_snapshot: s, probe_path: null } });
    await loaded(page);
    await page.getByText("Preview unavailable").waitFor();
    await page.getByTestId("stage").getByText("unsupported codec").waitFor();
    assert.equal((await callsOf(page, "probe_path")).length, 0);
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.name === "probe_path"));
    // Item b is ready without a picture: selecting it asks once.
    await page.evaluate(() => {
      const next = structuredClone(window.__fakeAnswers.get_snapshot);
      next.media[0].selected = false;
      next.media[1].selected = true;
      window.__fakeAnswers.get_snapshot = next;
      window.__emit("state-changed");
    });
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === "probe_path").length === 2);
    await page.evaluate(() => window.__emit("state-changed"));
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === "get_snapshot").length >= 2);
    assert.deepEqual((await callsOf(page, "probe_path")).map((c) => c.args.path), ["/media/a.png", "/media/b.png"]);
    await context.close();
  });
});
