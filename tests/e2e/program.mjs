// Starts the real program under the test's display with its own home folder, and talks to its
// page over the webview's debugging protocol.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { deflateSync } from "node:zlib";
import CDP from "chrome-remote-interface";

export const root = resolve(import.meta.dirname, "../..");
export const program = process.env.BRIVANE_PROGRAM ?? join(root, "build/bin/brivane-zudu");
// The program's version, from the one file that holds it.
export const version = readFileSync(join(root, "VERSION"), "utf8").trim();

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export async function until(what, timeoutMs, probe) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "brivane-window-"));
  mkdirSync(join(home, "run"), { mode: 0o700 });
  return home;
}

// The environment of a program run on a home of its own, with no desktop session behind it.
function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_RUNTIME_DIR: join(home, "run"),
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    // The software GL driver under the virtual display writes compiled shaders to a cache in the
    // home on a thread of the lowest priority, and the program's exit waits for that thread. A
    // fresh home has an empty cache, so every run writes, and on a busy machine such a thread can
    // wait tens of seconds for a core: a closed window's program then looked as if it never ended.
    MESA_SHADER_CACHE_DISABLE: "true",
  };
}

// Starts the program (or another webview program given as `executable`) on the home, with its
// page reachable over the debugging protocol.
export async function startProgram(home, args = [], extraEnv = {}, executable = program) {
  const port = await freePort();
  const child = spawn(executable, args, {
    env: {
      ...homeEnv(home),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // CI runs as root, where the webview's sandbox cannot start.
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      // Under the virtual display the window's frames are drawn in software on the program's
      // main thread, so the page's endless decorative animations (the empty stage's picture,
      // the status bar's shimmer) keep that thread busy and slow every step on a busy machine.
      // The page stills them for a user who asked for reduced motion; the tests are that user.
      QTWEBENGINE_CHROMIUM_FLAGS: [process.env.QTWEBENGINE_CHROMIUM_FLAGS, "--force-prefers-reduced-motion"]
        .filter(Boolean)
        .join(" "),
      BRIVANE_FAKE_ENGINE_LOG: join(home, "engine.log"),
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((r) => child.on("exit", (code, signal) => r({ code, signal })));
  return {
    port,
    child,
    exited,
    output: () => output,
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    },
  };
}

// Attaches to the program's page whose address starts with `prefix`, once it is served.
export async function attachTarget(app, prefix) {
  const target = await until("the page target", 60_000, async () => {
    const targets = await CDP.List({ host: "127.0.0.1", port: app.port });
    return targets.find((t) => t.type === "page" && t.url.startsWith(prefix));
  });
  const client = await CDP({ host: "127.0.0.1", port: app.port, target });
  const evaluate = async (expression, awaitPromise = false) => {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
      expression,
      returnByValue: true,
      awaitPromise,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  return { client, evaluate };
}

// Attaches to the page once it is served and its bridge has answered its first call.
export async function attachPage(app) {
  const page = await attachTarget(app, "brivane://");
  // The first evaluation after attaching can fail while the page settles; keep asking.
  await until("the page's first answer", 30_000, () =>
    page.evaluate("document.documentElement.dataset.bridge || ''"),
  );
  return page;
}

// Closes the window from the page and expects the program to end cleanly.
export async function closeWindow(app, evaluate) {
  await evaluate("window.close()");
  const ended = await Promise.race([app.exited, sleep(20_000).then(() => null)]);
  assert.ok(ended, "the program did not exit after its window closed");
  assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}\n${app.output()}`);
}

// Runs the body with the started program's page attached (`attach` finds it) and answers what
// the body answers; a failure carries the program's output. The program is gone afterwards.
export async function withAttached(app, body, attach = attachPage) {
  let client;
  try {
    const page = await attach(app);
    client = page.client;
    return await body({ app, ...page });
  } catch (error) {
    error.message += `\n--- program output ---\n${app.output()}`;
    throw error;
  } finally {
    if (client) await client.close().catch(() => {});
    app.kill();
    await app.exited;
  }
}

// Runs the program for the body, with the page attached; the program is gone afterwards.
export async function withWindow(home, body) {
  return withAttached(await startProgram(home), body);
}

// The library counts a model as installed by its file's exact size; the stand-in ignores its bytes.
export function installQuickModel(home) {
  const models = join(home, ".local/share/Brivane/models");
  mkdirSync(models, { recursive: true });
  const model = join(models, "4xNomosUni_span_multijpg.pth");
  writeFileSync(model, "");
  truncateSync(model, 4_546_346);
}

// An expression that presses the enabled button with this text, and answers whether it could.
export const clickButton = (name) => `(() => {
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)});
  if (!button || button.disabled) return false;
  button.click();
  return true;
})()`;

// Installs the probe and answers `invoke`: a command through the bridge, its answer parsed; an
// error answer fails the test.
export async function probeInvoke(evaluate) {
  await evaluate(installProbe);
  await until("the channel's description", 10_000, () => evaluate("!!window.__probe.info"));
  return async (name, args = {}) => {
    const id = `t${Math.random()}`;
    await evaluate(`window.__probe.call("invoke", ${JSON.stringify([id, name, JSON.stringify(args)])})`);
    const reply = await until(`the reply to ${name}`, 15_000, () => evaluate(`window.__probe.replies[${JSON.stringify(id)}] ?? null`));
    assert.equal(reply.ok, true, `${name}: ${reply.payload}`);
    return JSON.parse(reply.payload);
  };
}

// Runs the body with the program started, its start-up finished and `invoke` through the probe,
// then closes the window and expects the program to end.
export async function withProgram(home, body) {
  await withWindow(home, async ({ app, client, evaluate }) => {
    await until("the start-up", 30_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
    const invoke = await probeInvoke(evaluate);
    await body({ app, client, evaluate, invoke });
    await evaluate("window.close()");
    const ended = await Promise.race([app.exited, sleep(20_000).then(() => null)]);
    assert.ok(ended, "the program did not exit after its window closed");
  });
}

// Sends the outputs to `folder`, as the Advanced settings' folder dialog would.
export async function useOutputFolder(invoke, folder) {
  const stored = (await invoke("get_snapshot")).settings;
  await invoke("save_settings", { settings: { ...stored, output_directory: folder } });
  return stored;
}

// The first job that has ended, once there is one.
export function finishedJob(invoke, timeoutMs = 60_000) {
  return until("the finished job", timeoutMs, async () => {
    const jobs = (await invoke("get_snapshot")).jobs;
    return jobs.find((j) => j.status === "completed" || j.status === "failed") ?? null;
  });
}

// Chooses the Upscale task (Quick) and starts the selected item with a click, as a user would,
// and waits until its job has ended.
export async function upscaleSelected(evaluate, invoke) {
  await until("the task buttons", 10_000, () => evaluate(clickButton("Upscale")));
  await until("the start button", 30_000, () => evaluate(clickButton("Upscale selected")));
  return finishedJob(invoke);
}

// Puts a probe beside the page's own channel client: it calls the bridge's methods by name,
// records every reply and event the native side sends, and can hand the page an event.
export const installProbe = `(() => {
  if (window.__probe) return true;
  const transport = qt.webChannelTransport;
  const page = transport.onmessage;
  const probe = { info: null, replies: {}, events: [], next: 0, asked: {} };
  transport.onmessage = (message) => {
    const m = typeof message.data === "string" ? JSON.parse(message.data) : message.data;
    if (m.type === 10 && m.id === "probe-init") probe.info = m.data.bridge;
    if (m.type === 1 && m.object === "bridge" && probe.info) {
      const name = probe.info.signals.find(([, index]) => index === m.signal)?.[0];
      if (name === "reply") probe.replies[m.args[0]] = { ok: m.args[1], payload: m.args[2] };
      // A large answer is fetched from the address it came with.
      if (name === "reply_at" && m.args[0] in probe.asked) {
        const [id, ok, address] = m.args;
        const request = new XMLHttpRequest();
        request.open("GET", address);
        request.onloadend = () => {
          probe.replies[id] = request.status === 200
            ? { ok, payload: request.responseText, address }
            : { ok: false, payload: JSON.stringify("fetch failed: " + request.status), address };
        };
        request.send();
      }
      // "at": when the page received it, in milliseconds since the epoch (the input events' clock).
      if (name === "event") probe.events.push({ name: m.args[0], payload: JSON.parse(m.args[1]), at: Date.now() });
    }
    page(message);
  };
  probe.call = (method, args) => {
    const index = probe.info.methods.find(([name]) => name === method)?.[1];
    if (index === undefined) throw new Error("no method " + method);
    if (typeof args[0] === "string") probe.asked[args[0]] = true;
    transport.send(JSON.stringify({ type: 6, object: "bridge", method: index, args, id: "probe-" + probe.next++ }));
  };
  // Hands the page an event as the native side sends it, through the page's own handler.
  probe.emit = (name, payload) => {
    const signal = probe.info.signals.find(([signalName]) => signalName === "event")[1];
    page({ data: JSON.stringify({ type: 1, object: "bridge", signal, args: [name, JSON.stringify(payload)] }) });
  };
  transport.send(JSON.stringify({ type: 3, id: "probe-init" }));
  window.__probe = probe;
  return true;
})()`;

// Writes a greyscale PNG of the given size, grey unless `pixel` gives each pixel's value; the
// stand-in engine decodes it for real. `level` is the deflate level.
export function writePng(path, width, height, { pixel = () => 0x80, level = 6 } = {}) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  // Each row: filter byte 0, then one byte a pixel.
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) rows[y * (width + 1) + 1 + x] = pixel(x, y);
  writeFileSync(
    path,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk("IHDR", header),
      chunk("IDAT", deflateSync(rows, { level })),
      chunk("IEND", Buffer.alloc(0)),
    ]),
  );
}

// The headless driver on a home's data folder (no window may own it meanwhile): `send` answers
// with the command's result or throws its error text.
export function startDriver(home) {
  const child = spawn(join(root, "build/bin/brivane-driver"), [], {
    env: homeEnv(home),
    stdio: ["pipe", "pipe", "pipe"],
  });
  const waiting = new Map();
  let next = 1;
  let errors = "";
  child.stderr.on("data", (d) => (errors += d));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if ("err" in message) pending.reject(new Error(message.err));
    else pending.resolve(message.ok);
  });
  const exited = new Promise((r) => child.on("exit", (code) => r(code)));
  exited.then((code) => {
    for (const { reject } of waiting.values()) reject(new Error(`the driver ended (${code}): ${errors}`));
  });
  return {
    send(cmd, args = {}) {
      const id = next++;
      return new Promise((resolveAnswer, reject) => {
        waiting.set(id, { resolve: resolveAnswer, reject });
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    async close() {
      child.stdin.end();
      const code = await exited;
      if (code !== 0) throw new Error(`the driver ended with ${code}: ${errors}`);
    },
  };
}

// Adds `count` pictures, written by `writePicture(path, index)` into the home's "media" folder, to
// the home's store through the headless driver and waits until every one is probed, so that a
// window started afterwards has nothing left to probe. Answers the folder.
export async function seedPictures(home, count, writePicture) {
  const folder = join(home, "media");
  mkdirSync(folder);
  const paths = [];
  for (let i = 0; i < count; i++) {
    const path = join(folder, `picture-${String(i).padStart(4, "0")}.png`);
    writePicture(path, i);
    paths.push(path);
  }
  const driver = startDriver(home);
  await driver.send("add_media", { paths, replace: false });
  await until("every probe to answer", 600_000, async () => {
    const snapshot = await driver.send("get_snapshot");
    return snapshot.media.every((m) => m.probe_status !== "pending");
  });
  await driver.close();
  return folder;
}

// Reads the stored state once through the driver (the window must be closed).
export async function storedSnapshot(home) {
  const driver = startDriver(home);
  try {
    return await driver.send("get_snapshot");
  } finally {
    await driver.close();
  }
}

// Finds and presses the page's controls by role and accessible name, as the accessibility tree
// computes them, with real pointer events at the control's centre.
export function pageControls(client) {
  const find = async (role, name) => {
    const { root: document } = await client.DOM.getDocument({ depth: 0 });
    const { nodes } = await client.Accessibility.queryAXTree({
      nodeId: document.nodeId,
      role,
      ...(typeof name === "string" ? { accessibleName: name } : {}),
    });
    return nodes.filter(
      (n) => !n.ignored && (typeof name === "string" || name === undefined || name.test(n.name?.value ?? "")),
    );
  };
  const property = (node, key) => node.properties?.find((p) => p.name === key)?.value?.value;
  const press = async (role, name) => {
    const nodes = await until(`${role} ${name}`, 10_000, async () => {
      const found = await find(role, name);
      return found.length ? found : null;
    });
    assert.equal(nodes.length, 1, `more than one ${role} ${name}`);
    assert.ok(!property(nodes[0], "disabled"), `${role} ${name} is disabled`);
    const backendNodeId = nodes[0].backendDOMNodeId;
    await client.DOM.scrollIntoViewIfNeeded({ backendNodeId });
    const { model } = await client.DOM.getBoxModel({ backendNodeId });
    const [x1, y1, , , x3, y3] = model.border;
    const x = (x1 + x3) / 2;
    const y = (y1 + y3) / 2;
    await client.Input.dispatchMouseEvent({ type: "mouseMoved", x, y });
    await client.Input.dispatchMouseEvent({ type: "mousePressed", x, y, button: "left", clickCount: 1 });
    await client.Input.dispatchMouseEvent({ type: "mouseReleased", x, y, button: "left", clickCount: 1 });
  };
  return { find, property, press };
}

export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", stdio: "pipe" }).trim();

// The process's visible windows, each as [id, title]; a window without a title has "".
export function visibleWindows(pid) {
  let ids;
  try {
    ids = xdotool("search", "--onlyvisible", "--pid", String(pid)).split("\n");
  } catch {
    return []; // none (xdotool exits 1)
  }
  const named = [];
  for (const id of ids) {
    try {
      named.push([id, xdotool("getwindowname", id)]);
    } catch {
      // Gone in between.
    }
  }
  return named;
}

// The process's visible window with exactly this title, once it is mapped; the failure names the
// windows it has.
export async function programWindow(pid, title, timeoutMs = 60_000) {
  const find = () => visibleWindows(pid).find(([, name]) => name === title)?.[0] ?? null;
  return until(`the "${title}" window`, timeoutMs, find).catch((error) => {
    const titles = visibleWindows(pid).map(([id, name]) => `${id} ${JSON.stringify(name)}`);
    error.message += ` (the program's visible windows: ${titles.join(", ") || "none"})`;
    throw error;
  });
}

// Types a path into the toolkit's own file dialog that the program opened, and accepts it, as a
// user would: keys go through the X server to the dialog, given the focus first. (Keys sent to
// the dialog's window directly confuse the toolkit once the completion list has opened: the next
// dialog then finishes by itself.) Return either accepts the dialog or only closes its completion
// list (a window of the program without a title); each Return is followed by one of the two
// before the next is pressed.
export async function answerFileDialog(pid, title, text) {
  const dialog = await programWindow(pid, title);
  const shown = () => visibleWindows(pid).some(([id]) => id === dialog);
  const listed = () => visibleWindows(pid).some(([id, name]) => id !== dialog && name === "");
  const focused = (...keys) => {
    try {
      xdotool("windowfocus", "--sync", dialog, ...keys);
    } catch {
      // The dialog closed in between: the keys went nowhere.
    }
  };
  focused("key", "--clearmodifiers", "ctrl+a", "type", "--delay", "1", text);
  for (let press = 0; press < 3 && shown(); press++) {
    let list = listed();
    focused("key", "Return");
    await until(`the "${title}" dialog to take ${text} or close its completion list`, 60_000, () => {
      if (!shown()) return true;
      const now = listed();
      list ||= now;
      return list && !now;
    });
  }
  assert.ok(!shown(), `the "${title}" dialog did not take ${text}`);
}
