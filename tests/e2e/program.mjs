// Starts the real program under the test's display with its own home folder, and talks to its
// page over the webview's debugging protocol.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import CDP from "chrome-remote-interface";

export const root = resolve(import.meta.dirname, "../..");
export const program = process.env.BRIVANE_PROGRAM ?? join(root, "build/bin/brivane-zudu");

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

export async function startProgram(home, args = [], extraEnv = {}) {
  const port = await freePort();
  const child = spawn(program, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_RUNTIME_DIR: join(home, "run"),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // CI runs as root, where the webview's sandbox cannot start.
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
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

// Attaches to the page once it is served and its bridge has answered its first call.
export async function attachPage(app) {
  const target = await until("the page target", 60_000, async () => {
    const targets = await CDP.List({ host: "127.0.0.1", port: app.port });
    return targets.find((t) => t.type === "page" && t.url.startsWith("brivane://"));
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
  // The first evaluation after attaching can fail while the page settles; keep asking.
  await until("the page's first answer", 30_000, () =>
    evaluate("document.documentElement.dataset.bridge || ''"),
  );
  return { client, evaluate };
}

// Puts a probe beside the page's own channel client: it calls the bridge's methods by name
// and records every reply and event the native side sends.
export const installProbe = `(() => {
  if (window.__probe) return true;
  const transport = qt.webChannelTransport;
  const page = transport.onmessage;
  const probe = { info: null, replies: {}, events: [], next: 0 };
  transport.onmessage = (message) => {
    const m = typeof message.data === "string" ? JSON.parse(message.data) : message.data;
    if (m.type === 10 && m.id === "probe-init") probe.info = m.data.bridge;
    if (m.type === 1 && m.object === "bridge" && probe.info) {
      const name = probe.info.signals.find(([, index]) => index === m.signal)?.[0];
      if (name === "reply") probe.replies[m.args[0]] = { ok: m.args[1], payload: m.args[2] };
      if (name === "event") probe.events.push({ name: m.args[0], payload: JSON.parse(m.args[1]) });
    }
    page(message);
  };
  probe.call = (method, args) => {
    const index = probe.info.methods.find(([name]) => name === method)?.[1];
    if (index === undefined) throw new Error("no method " + method);
    transport.send(JSON.stringify({ type: 6, object: "bridge", method: index, args, id: "probe-" + probe.next++ }));
  };
  transport.send(JSON.stringify({ type: 3, id: "probe-init" }));
  window.__probe = probe;
  return true;
})()`;
