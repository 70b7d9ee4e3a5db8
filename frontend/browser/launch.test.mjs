// Launch requests and native menu items on the page, with the fake native side.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, dialog, item, loaded, open, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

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
});
