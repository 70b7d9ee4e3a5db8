// The keyboard while dialogs show, in chromium against the fake native side: Tab and Shift+Tab
// go round inside the dialog on top, nothing beneath it takes the focus or a command that
// changes the media or starts work, messages wait their turn, and a dialog asked for while
// others show comes over them with the focus.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { callsOf, install, loaded, open, settings, snapshot, startBrowser, stopBrowser } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const menu = (page, id) => emit(page, "native-menu-action", id);
const byName = (page, name) => page.getByRole("dialog", { name, exact: true });
const intent = (extra) => ({ files: [], preset: null, recipe: null, auto_start: false, ...extra });

const updateStatus = {
  configured: true, managed_by_store: false, channel: "beta", target: "x86_64-linux", stage: "current", version: "",
  notes: "", size: 0, downloaded: 0, message: "", settings_recovery: false,
};
const integrations = { platform: "linux", installed: false, summary: "Optional file-manager actions are not installed.", command_name: "brivane-zudu" };

// Work can start at once: the selected a.png is ready and Quick's model is installed.
const ready = () => install(snapshot((s) => (s.settings = settings({ selected_model_id: "span_photo_x4" }))), "span_photo_x4");

const openPage = async (answers = {}) => {
  const s = ready();
  const opened = await open({
    answers: {
      bootstrap: s,
      get_snapshot: s,
      update_status: updateStatus,
      check_update: updateStatus,
      integration_status: integrations,
      add_media: { refuse: "No such file: /media/gone.png" },
      start_jobs: null,
      remove_media: null,
      clear_media: null,
      open_output_directory: null,
      ...answers,
    },
  });
  await loaded(opened.page);
  return opened;
};

/** Queues launch requests that the next "launch-intent-available" takes. */
const launchRequests = (page, ...intents) =>
  page.evaluate((list) => (window.__fakeAnswers.take_launch_intents = { each: [list, []] }), intents);

// Each dialog, how it is opened, and how it is closed again (Software Update only by its button).
const dialogs = {
  "Could not open requested media": {
    show: async (page) => {
      await launchRequests(page, intent({ files: ["/media/gone.png"] }));
      await emit(page, "launch-intent-available");
    },
    close: (page) => page.keyboard.press("Escape"),
  },
  "Model library": { show: (page) => menu(page, "view.models"), close: (page) => page.keyboard.press("Escape") },
  "Performance & Diagnostics": { show: (page) => menu(page, "view.performance"), close: (page) => page.keyboard.press("Escape") },
  "Software Update": {
    show: (page) => menu(page, "app.updates"),
    close: (page) => byName(page, "Software Update").getByRole("button", { name: "Close", exact: true }).click(),
  },
  "System Integrations": { show: (page) => menu(page, "file.integrations"), close: (page) => page.keyboard.press("Escape") },
};

/** Where the focus is: inside the named dialog or not, and a path that tells elements apart. */
const focusIn = (page, name) =>
  byName(page, name).evaluate((surface) => {
    const active = document.activeElement;
    const path = [];
    for (let node = active; node && node !== document.body; node = node.parentElement) {
      path.unshift(`${node.tagName}:${[...(node.parentElement?.children ?? [])].indexOf(node)}`);
    }
    return { inside: surface.contains(active), at: path.join("/") || "body" };
  });

/** Presses the key until the focus comes back round; answers the stops in the order visited. */
async function walk(page, name, key) {
  const start = await focusIn(page, name);
  assert.ok(start.inside, `${name}: the focus starts inside`);
  const seen = [start.at];
  for (let press = 0; press < 200; press++) {
    await page.keyboard.press(key);
    const now = await focusIn(page, name);
    assert.ok(now.inside, `${name}: ${key} press ${press + 1} put the focus on ${now.at}, outside the dialog`);
    if (seen.includes(now.at)) {
      assert.equal(now.at, seen[0], `${name}: ${key} came round to where it started`);
      return seen;
    }
    seen.push(now.at);
  }
  assert.fail(`${name}: ${key} never came round`);
}

/** Whether the dialog is what the user sees at its own centre, and whether it holds the focus. */
const standing = (page, name) =>
  byName(page, name).evaluate((node) => {
    const box = node.getBoundingClientRect();
    const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { onTop: seen?.closest("[role=dialog]") === node, focused: node.contains(document.activeElement) };
  });

describe("the keyboard while a dialog shows", () => {
  for (const [name, { show, close }] of Object.entries(dialogs)) {
    test(`${name}: Tab and Shift+Tab stay inside, and nothing beneath takes the focus or a command`, async () => {
      const { page, context, errors } = await openPage();
      await show(page);
      await byName(page, name).waitFor();
      const forwards = await walk(page, name, "Tab");
      const backwards = await walk(page, name, "Shift+Tab");
      // The same stops both ways round, each visited once.
      assert.deepEqual([...backwards.slice(1)].reverse(), forwards.slice(1));
      assert.ok(forwards.length >= 2 || name === "Could not open requested media", `${name}: ${forwards.length} stops`);

      // A control beneath cannot take the focus, by the keyboard or by a script.
      const took = await page.evaluate(() => {
        const remove = document.querySelector("[aria-label='Remove b.png']");
        remove.focus();
        return document.activeElement === remove;
      });
      assert.equal(took, false);
      // With the focus given up, Space reaches nothing beneath and Tab comes back into the dialog.
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press("Space");
      await page.keyboard.press("Tab");
      assert.equal((await focusIn(page, name)).inside, true);

      // The window's keyboard commands that change the media or start work wait; opening the
      // output folder, asked for last, shows that the menu's items before it were handled.
      for (const id of ["file.start", "file.clear", "file.add-media"]) await menu(page, id);
      await menu(page, "file.open-output");
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "open_output_directory"));
      for (const command of ["start_jobs", "clear_media", "remove_media", "dialog"]) {
        assert.deepEqual(await callsOf(page, command), [], `${command} under ${name}`);
      }
      // Once the dialog is closed, the same command starts the work.
      await close(page);
      await byName(page, name).waitFor({ state: "detached" });
      await menu(page, "file.start");
      await page.waitForFunction(() => window.__calls.some((c) => c.name === "start_jobs"));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe("messages wait their turn", () => {
  test("two refused requests in a row: each message shows after the one before it is closed", async () => {
    const { page, context, errors } = await openPage();
    await launchRequests(page, intent({ files: ["/media/gone.png"], auto_start: true }));
    await emit(page, "launch-intent-available");
    const first = byName(page, "Could not open requested media");
    await first.getByText("No such file: /media/gone.png").waitFor();
    const takes = (await callsOf(page, "take_launch_intents")).length;
    await launchRequests(page, intent({ recipe: "Night", auto_start: true }));
    await emit(page, "launch-intent-available");
    // The drain asks once more after the request it applied: by then the refusal is made, and
    // its message waits behind the first.
    await page.waitForFunction((n) => window.__calls.filter((c) => c.name === "take_launch_intents").length >= n + 2, takes);
    assert.equal(await page.getByRole("dialog").count(), 1);
    assert.deepEqual(await standing(page, "Could not open requested media"), { onTop: true, focused: true });
    await first.getByRole("button", { name: "OK" }).click();
    const second = byName(page, "Recipe not found");
    await second.getByText("No saved recipe named “Night” exists.").waitFor();
    assert.deepEqual(await standing(page, "Recipe not found"), { onTop: true, focused: true });
    assert.equal(await page.getByRole("dialog").count(), 1);
    await page.keyboard.press("Enter");
    await second.waitFor({ state: "detached" });
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the dialog asked for last is on top", () => {
  const cases = [
    ["System Integrations over Software Update, in Performance & Diagnostics' place", ["view.performance", "app.updates", "file.integrations"], "System Integrations"],
    ["Performance & Diagnostics asked for again over Software Update", ["view.performance", "app.updates", "view.performance"], "Performance & Diagnostics"],
    ["the model library asked for again over Software Update", ["view.models", "app.updates", "view.models"], "Model library"],
    ["the model library opened over Software Update", ["app.updates", "view.models"], "Model library"],
    ["Software Update asked for again over the model library", ["app.updates", "view.models", "app.updates"], "Software Update"],
  ];
  const titles = {
    "view.performance": "Performance & Diagnostics",
    "app.updates": "Software Update",
    "file.integrations": "System Integrations",
    "view.models": "Model library",
  };
  for (const [label, items, top] of cases) {
    test(label, async () => {
      const { page, context, errors } = await openPage();
      for (const id of items) {
        await menu(page, id);
        await byName(page, titles[id]).waitFor();
        // Each one asked for comes over the others with the focus; the next is asked for from there.
        const shown = await byName(page, titles[id]).elementHandle();
        await page.waitForFunction((node) => node.contains(document.activeElement), shown);
      }
      assert.deepEqual(await standing(page, top), { onTop: true, focused: true });
      if (top !== "Software Update") {
        // It closes by Escape, and Software Update beneath is on top again with the focus.
        await page.keyboard.press("Escape");
        await byName(page, top).waitFor({ state: "detached" });
        assert.deepEqual(await standing(page, "Software Update"), { onTop: true, focused: true });
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
