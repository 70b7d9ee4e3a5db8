// Long file names and the welcome card at the two narrower layouts, in chromium: a name without
// spaces stays inside its pane, and the welcome card leaves the stage's zoom controls clear.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Buffer } from "node:buffer";
import { env } from "node:process";
import { item, loaded, open, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const shots = env.BRIVANE_SHOTS;
const both = (s) => ({ bootstrap: s, get_snapshot: s });
const picture = (width, height, colour) =>
  "data:image/svg+xml;base64," +
  Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><rect width="100%" height="100%" fill="${colour}"/></svg>`,
  ).toString("base64");

// 60 characters without a space, as a camera or a download names a file.
const long = `holiday_photo_${"2024_08_17_".repeat(2)}lake_sunset_final_v2.png`;
assert.equal(long.length, 60);

const rectOf = (locator) => locator.evaluate((node) => node.getBoundingClientRect().toJSON());
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
/** Scroll and client widths of every scrolling box of the media pane that scrolls sideways. */
const sideways = (page) =>
  page.getByRole("region", { name: "Media", exact: true }).evaluate((pane) =>
    [pane, ...pane.querySelectorAll("*")]
      .filter((node) => node.scrollWidth > node.clientWidth && getComputedStyle(node).overflowX !== "visible")
      .filter((node) => getComputedStyle(node).textOverflow !== "ellipsis")
      .map((node) => `${node.className}: ${node.scrollWidth} > ${node.clientWidth}`),
  );

/** The extent of the node's text as drawn, which may run past the node's own box. */
const textRect = (locator) =>
  locator.evaluate((node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return range.getBoundingClientRect().toJSON();
  });

describe("long names", () => {
  // At 900 px the pane's column is 440 pixels wide: a longer name shows the same fault there.
  const longer = `${long.slice(0, -4)}_${long}`;
  for (const [width, name] of [
    [1280, long],
    [900, long],
    [900, longer],
  ]) {
    // The scope line quotes the selected name; a failed item's line quotes its error with the path.
    for (const [state, selected] of [
      ["a ready item in Single mode", { preview_data_url: picture(400, 300, "#246") }],
      ["an item that cannot be read", { probe_status: "failed", error: `could not read /home/user/Pictures/${name}` }],
    ]) {
      test(`at ${width} px a ${name.length}-character name of ${state} stays inside the media pane`, async () => {
        const s = snapshot((x) => {
          x.media = [item(name, { selected: true, ...selected }), item("b.png")];
          x.jobs = [];
        });
        const { page, context } = await open({ width, height: 800, answers: both(s) });
        await loaded(page);
        if (width < 920) await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name: /^Media/ }).click();
        const pane = page.getByRole("region", { name: "Media", exact: true });
        await pane.getByText(name, { exact: true }).waitFor();
        const scope = pane.locator(".scope");
        await scope.waitFor();
        assert.deepEqual(await sideways(page), [], state);
        // The line's text ends inside the pane, and its whole text is at hand as its tooltip.
        const [line, body] = await Promise.all([textRect(scope), rectOf(pane.locator(".pane-body"))]);
        assert.ok(line.right <= body.right, `the scope line ends at ${line.right}, the pane at ${body.right}`);
        assert.ok((await scope.getAttribute("title"))?.includes(name), "the tooltip holds the whole line");
        if (shots) await page.screenshot({ path: `${shots}/long-name-${state.split(" ")[1]}-${name.length}-${width}.png` });
        await context.close();
      });
    }
  }

  test("an error that quotes a long path breaks inside the stage", async () => {
    const s = snapshot((x) => {
      x.media = [item(long, { selected: true, probe_status: "failed", error: `could not read /home/user/Pictures/${long}${long}` })];
      x.jobs = [];
    });
    const { page, context } = await open({ width: 900, height: 800, answers: both(s) });
    await loaded(page);
    const stage = page.getByTestId("stage");
    await stage.getByText("Preview unavailable").waitFor();
    const [text, inside] = await Promise.all([textRect(stage.getByText(/could not read/)), rectOf(stage)]);
    assert.ok(text.left >= inside.left && text.right <= inside.right, `error ${text.left}–${text.right} in ${inside.left}–${inside.right}`);
    await context.close();
  });
});

describe("a long recipe name", () => {
  // The name field takes 60 characters; a name without a space is the longest word there is.
  const name = `Portraits_${"n".repeat(50)}`;
  const recipe = (id, recipeName) => ({
    id, name: recipeName, task: "upscale", model_id: "span_photo_x4", output_scale: 4, tile_size: 256, halo: 32, precision: "fp32",
    safe_memory: false, quality: "quick", stages: [{ kind: "upscale", model_id: "span_photo_x4" }],
  });
  // 1000 px: the middle layout, where the pane floats 360 px wide over the stage.
  for (const width of [1280, 1000, 900]) {
    test(`at ${width} px stays inside the Enhance pane with every button in view, the whole name as its tooltip`, async () => {
      const s = snapshot((x) => {
        x.recipes = [recipe("r-long", name), recipe("r-short", "Scans")];
        x.settings.selected_model_id = "span_photo_x4";
      });
      const { page, context } = await open({ width, height: 800, answers: both(s) });
      await loaded(page);
      if (width < 1280) await page.getByRole("group", { name: "Workspace" }).getByRole("button", { name: "Enhance" }).click();
      const pane = page.getByRole("region", { name: "Enhancement settings" });
      const list = pane.getByRole("list", { name: "Saved recipes" });
      await list.getByText(name, { exact: true }).waitFor();
      const scrolling = await pane.evaluate((root) =>
        [root, ...root.querySelectorAll("*")]
          .filter((node) => node.scrollWidth > node.clientWidth && getComputedStyle(node).overflowX !== "visible")
          .filter((node) => getComputedStyle(node).textOverflow !== "ellipsis")
          .map((node) => `${node.tagName}.${node.className}: ${node.scrollWidth} > ${node.clientWidth}`),
      );
      assert.deepEqual(scrolling, []);
      const box = await pane.evaluate((node) => {
        const r = node.getBoundingClientRect();
        return { left: r.left, right: r.left + node.clientWidth, top: r.top, bottom: r.bottom };
      });
      const controls = [
        pane.getByRole("button", { name: "Save as recipe…" }),
        pane.getByRole("button", { name: /^Quick/ }),
        pane.getByRole("button", { name: /^Best/ }),
        list.getByRole("button", { name: `Delete ${name}` }),
        list.getByRole("button", { name: "Delete Scans" }),
      ];
      for (const control of controls) {
        const r = await rectOf(control);
        assert.ok(r.left >= box.left && r.right <= box.right, `${control} ${r.left}–${r.right} outside the pane ${box.left}–${box.right}`);
      }
      // The name's box ends inside its row, and what does not fit there is cut with an ellipsis;
      // the row's tooltip holds all of it.
      const row = list.getByRole("button", { name: new RegExp(`^${name}`) });
      const label = row.getByText(name, { exact: true });
      const [inner, rowBox] = await Promise.all([rectOf(label), rectOf(row)]);
      assert.ok(inner.right <= rowBox.right, `the name ends at ${inner.right}, its row at ${rowBox.right}`);
      const cut = await label.evaluate((node) => ({
        overflows: node.scrollWidth > node.clientWidth,
        ellipsis: getComputedStyle(node).textOverflow === "ellipsis" && getComputedStyle(node).overflowX === "hidden",
      }));
      assert.ok(!cut.overflows || cut.ellipsis, JSON.stringify(cut));
      assert.equal(await row.getAttribute("title"), name);
      if (shots) await page.screenshot({ path: `${shots}/long-recipe-${width}.png` });
      await context.close();
    });
  }
});

describe("the welcome card", () => {
  for (const [width, height] of [
    [1280, 800],
    [1280, 620],
    [900, 700],
  ]) {
    test(`at ${width} × ${height} px it leaves the zoom controls clear until it is dismissed`, async () => {
      const s = snapshot((x) => {
        x.media = [item(long, { selected: true, preview_data_url: picture(400, 300, "#246") }), item("b.png")];
        x.jobs = [];
      });
      const { page, context } = await open({ width, height, answers: both(s), welcome: true });
      await loaded(page);
      const welcome = page.getByRole("region", { name: "Welcome to Brivane" });
      const zoom = page.getByRole("group", { name: "Preview zoom" });
      await welcome.waitFor();
      await zoom.waitFor();
      const [card, controls, stage] = await Promise.all([rectOf(welcome), rectOf(zoom), rectOf(page.getByTestId("stage"))]);
      assert.equal(overlaps(card, controls), false, `card ${JSON.stringify(card)} over the zoom controls ${JSON.stringify(controls)}`);
      // Still near the bottom centre: over the stage's lower half, centred in the window.
      assert.ok(card.bottom > (stage.top + stage.bottom) / 2 && card.bottom < stage.bottom, `card ends at ${card.bottom}`);
      assert.ok(Math.abs((card.left + card.right) / 2 - width / 2) <= 1);
      // The zoom controls answer the pointer while the card shows.
      await zoom.getByRole("button", { name: "Zoom in" }).click();
      await zoom.getByText("125%").waitFor();
      if (shots) await page.screenshot({ path: `${shots}/welcome-${width}x${height}.png` });
      await context.close();
    });
  }

  // A first start shows the drop area, whose lines tell the user what to do: the card hides none
  // of them, at either layout and with the interface text enlarged, also at its tallest, with the
  // sentence on the update-check count.
  for (const [width, height, scale] of [
    [1280, 800, 100],
    [1280, 800, 125],
    [900, 700, 100],
    [900, 700, 125],
  ]) {
    test(`at ${width} × ${height} px with ${scale} % text it covers none of the drop area's text`, async () => {
      const s = snapshot((x) => {
        x.media = [];
        x.jobs = [];
        x.settings.interface_scale = scale;
        x.settings.anonymous_update_count = true;
      });
      const updates = { configured: true, managed_by_store: false, channel: "beta", target: "x86_64-linux", stage: "current",
        version: "", notes: "", size: 0, downloaded: 0, message: "", settings_recovery: false };
      const answers = { ...both(s), update_status: updates, check_update: updates };
      const { page, context } = await open({ width, height, answers, welcome: true });
      await loaded(page);
      const welcome = page.getByRole("region", { name: "Welcome to Brivane" });
      const well = page.getByRole("button", { name: /^Add photos or videos/ });
      await welcome.getByText(/sends an anonymous count/).waitFor();
      await well.getByText("Drop photos or videos here").waitFor();
      await page.waitForFunction((s) => getComputedStyle(document.documentElement).getPropertyValue("--ui-scale") === s, String(scale / 100));
      const card = await rectOf(welcome);
      // Every piece of text in the drop area, as drawn.
      const texts = await well.evaluate((node) => {
        const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
        const found = [];
        for (let text = walker.nextNode(); text; text = walker.nextNode()) {
          if (!text.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(text);
          for (const box of range.getClientRects()) if (box.width > 0) found.push({ text: text.textContent, box: box.toJSON() });
        }
        return found;
      });
      for (const line of ["Drop photos or videos here", "or click to choose", "Upscale 2–4×"]) {
        assert.ok(texts.some((t) => t.text.startsWith(line)), `the drop area shows "${line}"`);
      }
      const well_ = await rectOf(well);
      for (const { text, box } of texts) {
        assert.equal(overlaps(card, box), false, `card ${JSON.stringify(card)} over "${text}" ${JSON.stringify(box)}`);
        assert.ok(box.top >= well_.top && box.bottom <= well_.bottom, `"${text}" ${JSON.stringify(box)} inside the drop area ${JSON.stringify(well_)}`);
      }
      if (shots) await page.screenshot({ path: `${shots}/welcome-empty-${width}x${height}-${scale}.png` });
      await context.close();
    });
  }
});
