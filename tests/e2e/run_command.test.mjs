// The README's run command as root, where the web engine cannot use its sandbox: scripts/run
// says so and opens the window without it; the program started as root without that setting
// ends with a message of its own naming it, before the web engine would abort.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { attachPage, closeWindow, makeHome, root, startProgram, until, withAttached } from "./program.mjs";

const asRoot = process.getuid?.() === 0;
const notRoot = asRoot ? false : "runs only as root";
// The sandbox left as the web engine would have it: the window tests' own setting removed.
const sandboxed = { QTWEBENGINE_DISABLE_SANDBOX: undefined };

test("scripts/run as root opens the window without the web engine's sandbox", { skip: notRoot, timeout: 300_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    const app = await startProgram(home, [], sandboxed, join(root, "scripts/run"));
    await withAttached(app, async ({ evaluate }) => {
      await until("the start-up", 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
      // What the command said before it started the program; set up and built already, the
      // build had nothing to do.
      const said = [
        /ninja: no work to do/,
        /^Brivane: running as root, where the web engine cannot use its sandbox; .*QTWEBENGINE_DISABLE_SANDBOX=1/m,
        /^Brivane: no inference engine is installed; using the stand-in engine/m,
      ];
      await until("the run command's lines", 10_000, () => said.every((line) => line.test(app.output())));
      await closeWindow(app, evaluate);
    }, attachPage);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("the program as root with the web engine's sandbox ends with its own message naming the setting", { skip: notRoot, timeout: 120_000 }, async () => {
  const home = makeHome();
  try {
    const app = await startProgram(home, [], sandboxed);
    await until("the program's end", 60_000, () => app.child.exitCode !== null || app.child.signalCode !== null).catch((error) => {
      app.kill();
      error.message += `\n${app.output()}`;
      throw error;
    });
    const ended = await app.exited;
    assert.equal(ended.code, 1, `${JSON.stringify(ended)}\n${app.output()}`);
    assert.match(app.output(), /^Brivane cannot open its window as root: .*QTWEBENGINE_DISABLE_SANDBOX=1/m);
    // It ended before the web engine got to its own refusal.
    assert.doesNotMatch(app.output(), /without --no-sandbox/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
