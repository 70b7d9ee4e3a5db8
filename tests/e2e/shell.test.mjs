// The window's own side of the page, through the real program under the virtual display:
// the served policy, the kept storage, the clipboard, the navigation policy and the bridge's
// window requests, called directly on the web channel object.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  closeWindow,
  installProbe,
  makeHome,
  probeInvoke,
  root,
  seedPictures,
  sleep,
  until,
  version,
  withWindow,
  writePng,
} from "./program.mjs";

const policy =
  "default-src 'self' customprotocol: asset:; img-src 'self' asset: http://asset.localhost data: blob:; " +
  "media-src 'self' asset: http://asset.localhost http://127.0.0.1:* blob:; style-src 'self' 'unsafe-inline'; " +
  "connect-src ipc: http://ipc.localhost; script-src 'self'";

test("the page runs under its policy with the served script's hash", { timeout: 120_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    await withWindow(home, async ({ evaluate }) => {
      const served = await evaluate(
        "document.querySelector('meta[http-equiv=Content-Security-Policy]')?.content ?? ''",
      );
      const script = await evaluate("new URL(document.querySelector('script[src]').src).pathname");
      const bytes = readFileSync(join(root, "frontend/dist", script));
      const digest = createHash("sha256").update(bytes).digest("base64");
      assert.equal(served, `${policy} 'sha256-${digest}'`);

      const violations = await evaluate(
        `new Promise((resolve) => {
          const seen = [];
          document.addEventListener("securitypolicyviolation", (e) => seen.push(e.blockedURI));
          const s = document.createElement("script");
          s.textContent = "window.__inlineRan = true";
          document.head.appendChild(s);
          // A file under the asset scheme is admitted by the policy (serving it comes later).
          const img = document.createElement("img");
          img.src = "asset://localhost/" + encodeURIComponent("/tmp/a b.png");
          img.onerror = img.onload = () => setTimeout(() => resolve({ ran: window.__inlineRan === true, seen }), 300);
          document.body.appendChild(img);
        })`,
        true,
      );
      assert.deepEqual(violations, { ran: false, seen: ["inline"] });

      // The interface font is the page's own file, loaded and in use; nothing came from the network.
      const fonts = await evaluate(
        `document.fonts.ready.then(() => ({
          faces: [...document.fonts].map((f) => [f.family.replace(/"/g, ""), f.status]),
          body: getComputedStyle(document.body).fontFamily.split(",")[0].replace(/"/g, ""),
          sources: [...document.styleSheets]
            .flatMap((sheet) => [...sheet.cssRules])
            .filter((rule) => rule instanceof CSSFontFaceRule)
            .map((rule) => rule.style.getPropertyValue("src")),
          network: performance
            .getEntriesByType("resource")
            .map((e) => e.name)
            .filter((n) => /^(https?|wss?):/.test(n)),
        }))`,
        true,
      );
      assert.deepEqual(fonts.faces, [["IBM Plex Sans Var", "loaded"]]);
      assert.equal(fonts.body, "IBM Plex Sans Var");
      assert.equal(fonts.sources.length, 1);
      assert.match(fonts.sources[0], /^url\("\/assets\/IBMPlexSansVar-Roman-[\w-]+\.woff2"\)/);
      assert.deepEqual(fonts.network, []);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("stored values survive a restart and live beside the data folder", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const stamp = `kept-${process.pid}-${Date.now()}`;
  try {
    await withWindow(home, async ({ app, evaluate }) => {
      assert.equal(await evaluate("localStorage.getItem('probe')"), null);
      await evaluate(`localStorage.setItem('probe', ${JSON.stringify(stamp)})`);
      await closeWindow(app, evaluate);
    });
    const webview = join(home, ".local/share/Brivane/webview");
    assert.ok(existsSync(webview), "no webview storage folder");
    assert.ok(!existsSync(join(home, ".local/share/Brivane/zudu/webview")));
    await withWindow(home, async ({ evaluate }) => {
      assert.equal(await evaluate("localStorage.getItem('probe')"), stamp);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("the window answers the page's own requests and refuses to leave the page", { timeout: 120_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    await withWindow(home, async ({ client, evaluate }) => {
      await evaluate(installProbe);
      await until("the channel's description", 10_000, () => evaluate("!!window.__probe.info"));
      const call = async (method, args) => {
        const id = `t${Math.random()}`;
        await evaluate(`window.__probe.call(${JSON.stringify(method)}, ${JSON.stringify([id, ...args])})`);
        return until(`the reply to ${method}`, 10_000, () =>
          evaluate(`window.__probe.replies[${JSON.stringify(id)}] ?? null`),
        );
      };
      assert.deepEqual(await call("join_path", [JSON.stringify(["/home/u/Pictures", "Brivane Results"])]), {
        ok: true,
        payload: JSON.stringify("/home/u/Pictures/Brivane Results"),
      });
      const badJoin = await call("join_path", ["[1]"]);
      assert.equal(badJoin.ok, false);
      assert.match(JSON.parse(badJoin.payload), /^invalid path parts: /);
      const badDialog = await call("dialog", ['{"kind":"print"}']);
      assert.deepEqual(badDialog, {
        ok: false,
        payload: JSON.stringify('invalid dialog options: "kind" must be "open" or "save"'),
      });
      // Drag regions ask for nothing back and leave the page working.
      await evaluate("window.__probe.call('toggle_maximize', []); window.__probe.call('start_dragging', [])");
      assert.deepEqual(await call("join_path", ["[]"]), { ok: true, payload: '""' });

      // The clipboard takes text from the page, which it refuses while the document is not
      // focused: the focus comes back through the X server after the drag region's requests, late
      // on a busy machine.
      await client.Page.bringToFront();
      await until("the page's focus", 30_000, () => evaluate("document.hasFocus()"));
      const copied = await evaluate(
        "navigator.clipboard.writeText('brivane').then(() => 'written', (e) => String(e))",
        true,
      );
      assert.equal(copied, "written");

      // No navigation away from the page and no new window, whoever asks.
      await evaluate("void (window.__opened = window.open('https://example.com/'))");
      // The engine hands back a window object at once; the refused one is closed right after.
      await until("the refused window to close", 10_000, () =>
        evaluate("window.__opened === null || window.__opened.closed"),
      );
      await evaluate("window.__stayed = true; location.href = 'file:///etc/hostname'");
      // A file dropped through the debugging protocol goes to the engine directly, past the
      // window's drop handling; the engine's default would open the file, which is refused.
      for (const type of ["dragEnter", "dragOver", "drop"]) {
        await client.Input.dispatchDragEvent({
          type,
          x: 200,
          y: 200,
          data: { items: [], files: ["/etc/hostname"], dragOperationsMask: 1 },
        });
      }
      await sleep(1000);
      assert.equal(await evaluate("location.href"), "brivane://localhost/index.html");
      assert.equal(await evaluate("window.__stayed"), true, "the page was loaded again");
      assert.deepEqual(await evaluate("window.__probe.events.filter((e) => e.name === 'webview-drag-drop')"), []);

      // The engine commits a blank page without asking; the window shows the page again.
      await evaluate("location.href = 'about:blank'");
      await until("the page again", 30_000, async () => {
        const [href, bridge] = await evaluate("[location.href, document.documentElement.dataset.bridge]");
        return href === "brivane://localhost/index.html" && bridge === `ok:${version}`;
      });
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a large answer is fetched by the page from its address, once", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  // Pictures of noise: each preview is about 100 KB, so the snapshot passes a megabyte.
  const count = 14;
  await seedPictures(home, count, (path) => writePng(path, 360, 330, { pixel: () => (Math.random() * 256) | 0, level: 1 }));
  try {
    await withWindow(home, async ({ evaluate }) => {
      // The page's own start-up read it that way too.
      await until("the page's list", 30_000, () =>
        evaluate(`document.querySelectorAll('[aria-label="Media items"] > li').length === ${count}`),
      );
      const invoke = await probeInvoke(evaluate);
      const snapshot = await invoke("get_snapshot");
      assert.equal(snapshot.media.length, count);
      const replies = await evaluate("Object.values(window.__probe.replies)");
      const address = replies.find((r) => r.address)?.address;
      assert.match(address ?? "", /^ipc:\/\/localhost\/answer\/[0-9a-f]{32}$/);
      assert.ok(replies.find((r) => r.address).payload.length >= 1 << 20);

      const fetchStatus = (url) => `new Promise((resolve) => {
        const request = new XMLHttpRequest();
        request.open("GET", ${JSON.stringify(url)});
        request.onloadend = () => resolve(request.status);
        request.send();
      })`;
      // Taken once: the same address, or a made-up one, gives nothing.
      assert.equal(await evaluate(fetchStatus(address), true), 0);
      assert.equal(await evaluate(fetchStatus("ipc://localhost/answer/" + "0".repeat(32)), true), 0);
      // Small answers still come inside the channel's message.
      assert.equal(typeof (await invoke("update_status")), "object");
      const small = Object.values(await evaluate("window.__probe.replies")).filter((r) => !r.address);
      assert.equal(small.length, 1);

      // The refresh after a removal is read by the page's worker, which sends none of the previews
      // again: the page puts back the ones it holds, each on its own item.
      const removed = snapshot.media[3];
      await invoke("remove_media", { id: removed.id });
      const expected = snapshot.media.filter((m) => m.id !== removed.id).map((m) => m.preview_data_url);
      const rows = `document.querySelectorAll('[aria-label="Media items"] > li').length`;
      await until("the list without the removed item", 30_000, async () => (await evaluate(rows)) === count - 1);
      // A row's picture is given only near the list's view: each row is brought into it in turn.
      const shown = `(async () => {
        const sources = [];
        for (const row of document.querySelectorAll('[aria-label="Media items"] > li')) {
          row.scrollIntoView({ block: "nearest" });
          const image = row.querySelector("img");
          for (let frame = 0; frame < 300 && !image.hasAttribute("src"); frame++) {
            await new Promise((r) => requestAnimationFrame(r));
          }
          sources.push(image.getAttribute("src"));
        }
        return sources;
      })()`;
      assert.deepEqual((await evaluate(shown, true)).sort(), expected.sort());
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

