// Starts the real program in a window (under Xvfb, from scripts/test), and through the
// webview's debugging protocol checks that the compiled-in page loaded and that its bridge
// call to the native side was answered; then closes the window and expects a clean exit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import CDP from "chrome-remote-interface";
import { root, sleep, until, makeHome, startProgram, version } from "./program.mjs";

const artifacts = join(root, "build/test-artifacts");

test("the window serves the page and the bridge answers", { timeout: 120_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const app = await startProgram(home);
  const { port } = app;
  let client;
  try {
    const target = await until("the page target", 60_000, async () => {
      const targets = await CDP.List({ host: "127.0.0.1", port });
      return targets.find((t) => t.type === "page" && t.url.startsWith("brivane://"));
    });
    client = await CDP({ host: "127.0.0.1", port, target });
    const { Runtime, Page } = client;

    // The first evaluation after attaching can fail while the page settles; keep asking.
    const bridge = await until("the bridge answer", 30_000, async () => {
      const { result } = await Runtime.evaluate({
        expression: "document.documentElement.dataset.bridge || ''",
        returnByValue: true,
      });
      return result.value;
    });
    assert.equal(bridge, `ok:${version}`);

    const { result: title } = await Runtime.evaluate({ expression: "document.title", returnByValue: true });
    assert.equal(title.value, "Brivane");

    // The snapshot reached the view, not only the page's script.
    const { result: shown } = await Runtime.evaluate({
      expression: "document.querySelector('[data-testid=status-title]')?.textContent ?? ''",
      returnByValue: true,
    });
    assert.ok(shown.value && shown.value !== "Starting", `status bar shows ${JSON.stringify(shown.value)}`);

    // The policy is in force: an injected inline script does not run.
    const { result: inline } = await Runtime.evaluate({
      expression: `(() => {
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.head.appendChild(s);
        return window.__inlineRan === true;
      })()`,
      returnByValue: true,
    });
    assert.equal(inline.value, false, "an inline script ran despite the security policy");

    // A second start hands its files to this instance and exits at once.
    const second = await startProgram(home, ["--auto-start", "picture.png"]);
    const handed = await Promise.race([second.exited, sleep(20_000).then(() => null)]);
    assert.ok(handed, "the second start did not exit");
    assert.equal(handed.code, 0, `second start: ${JSON.stringify(handed)}\n${second.output()}`);
    const requests = await until("the handed-over request", 15_000, async () => {
      const { result } = await Runtime.evaluate({
        expression: "document.documentElement.dataset.launchRequests ?? ''",
        returnByValue: true,
      });
      return result.value;
    });
    assert.equal(requests, `${process.cwd()}/picture.png (start)`);

    await Page.enable();
    const shot = await Page.captureScreenshot({ format: "png" });
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "window.png"), Buffer.from(shot.data, "base64"));
    assert.ok(shot.data.length > 1000, "the screenshot is empty");

    await Runtime.evaluate({ expression: "window.close()" });
    const ended = await Promise.race([app.exited, sleep(20_000).then(() => null)]);
    assert.ok(ended, "the program did not exit after its window closed");
    assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}\n${app.output()}`);

    // Closing the window told the engine to shut down, exactly once.
    const log = await until("the engine's shutdown", 10_000, async () => {
      const text = readFileSync(join(home, "engine.log"), "utf8");
      return text.includes("shutdown_request") ? text : "";
    });
    assert.equal(log.split("\n").filter((l) => l.includes('"shutdown_request"')).length, 1, log);
  } catch (error) {
    error.message += `\n--- program output ---\n${app.output()}`;
    throw error;
  } finally {
    if (client) await client.close().catch(() => {});
    if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
  }
});

test("a start-up that cannot build its state ends with the reason and no window", { timeout: 60_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  // The data folder's parent is a file, so the data folder cannot be made.
  writeFileSync(join(home, "blocked"), "not a folder");
  const app = await startProgram(home, [], { XDG_DATA_HOME: join(home, "blocked") });
  try {
    const ended = await Promise.race([app.exited, sleep(30_000).then(() => null)]);
    assert.ok(ended, "the program did not end");
    assert.notEqual(ended.code, 0);
    assert.match(app.output(), /failed to build Brivane: I\/O error: /);
  } finally {
    if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
  }
});

test("eight windows started at once on one data folder leave one running", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const apps = await Promise.all(Array.from({ length: 8 }, () => startProgram(home)));
  const running = () => apps.filter((a) => a.child.exitCode === null && a.child.signalCode === null);
  let client;
  try {
    // The data folder's owner stays; every other start hands its command line over and leaves.
    await until("all starts but one to end", 120_000, async () => running().length <= 1);
    const left = running();
    assert.equal(left.length, 1, "no start kept running");
    for (const app of apps.filter((a) => a !== left[0]))
      assert.equal(app.child.exitCode, 0, `a start ended badly\n${app.output()}`);

    const owner = left[0];
    const target = await until("the page target", 60_000, async () => {
      const targets = await CDP.List({ host: "127.0.0.1", port: owner.port });
      return targets.find((t) => t.type === "page" && t.url.startsWith("brivane://"));
    });
    client = await CDP({ host: "127.0.0.1", port: owner.port, target });
    await until("the bridge answer", 30_000, async () => {
      const { result } = await client.Runtime.evaluate({
        expression: "document.documentElement.dataset.bridge || ''",
        returnByValue: true,
      });
      return result.value;
    });
    await client.Runtime.evaluate({ expression: "window.close()" });
    const ended = await Promise.race([owner.exited, sleep(20_000).then(() => null)]);
    assert.ok(ended, "the program did not exit after its window closed");
    assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}\n${owner.output()}`);

    // One engine ran on the store.
    const log = readFileSync(join(home, "engine.log"), "utf8");
    assert.equal(log.split("\n").filter((l) => l.startsWith("started ")).length, 1, log);
  } catch (error) {
    error.message += `\n--- program output ---\n${apps.map((a) => a.output()).join("\n---\n")}`;
    throw error;
  } finally {
    if (client) await client.close().catch(() => {});
    for (const app of apps)
      if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
  }
});
