// Later starts of the program against a running window, and the program's own command line: a
// request handed over while the window is stalled is applied once, or (after the later start has
// given up) never; every argument is the program's, never the toolkit's, as first and as second
// start; the window has its icon.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { attachPage, makeHome, probeInvoke, program, programWindow, sleep, startProgram, until, withAttached, withProgram, writePng } from "./program.mjs";

// How long a later start tries before it gives up; the program's own is longer, tests set this.
const giveUpMs = 15_000;
const giveUpEnv = { BRIVANE_HAND_OFF_GIVE_UP_MS: String(giveUpMs) };
const notTaken = "Brivane is already running with this data folder, and it did not take this request";

// Records every launch request the page takes, beside the page's own handling of it.
const recordIntents = `(() => {
  const transport = qt.webChannelTransport;
  const send = transport.send.bind(transport);
  const invoke = window.__probe.info.methods.find(([name]) => name === "invoke")[1];
  window.__intents = { asked: [] };
  transport.send = (text) => {
    const m = JSON.parse(text);
    if (m.type === 6 && m.object === "bridge" && m.method === invoke && m.args[1] === "take_launch_intents")
      window.__intents.asked.push(m.args[0]);
    send(text);
  };
  return true;
})()`;
const takenIntents = `window.__intents.asked.flatMap((id) => {
  const reply = window.__probe.replies[id];
  return reply && reply.ok ? JSON.parse(reply.payload) : [];
})`;
const announced = `window.__probe.events.filter((e) => e.name === "launch-intent-available").length`;

// A process's state letter in /proc ("T" while stopped).
const processState = (pid) => readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "")[0];

// Connections waiting in the window's socket: the entries of the system's table of local sockets
// bound below the runtime folder (the socket is made in a folder of its own there and moved into
// place), other than the listening one.
function queuedConnections(runtimeDir) {
  return readFileSync("/proc/net/unix", "utf8")
    .split("\n")
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[7]?.startsWith(runtimeDir + "/") && fields[3] !== "00010000").length;
}

async function exitOf(start, what) {
  const ended = await Promise.race([start.exited, sleep(giveUpMs + 60_000).then(() => null)]);
  assert.ok(ended, `${what} did not exit\n${start.output()}`);
  return ended;
}

test("a request handed over while the window is stalled is applied once, or never after the later start gave up", { timeout: 300_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    const files = Object.fromEntries(["stalled", "given-up", "after"].map((name) => [name, join(home, `${name}.png`)]));
    for (const path of Object.values(files)) writePng(path, 8, 8);
    const runtimeDir = join(home, "run");

    await withProgram(home, async ({ app, evaluate }) => {
      // The compiled-in icon, one 16 × 16 picture, is on the window.
      const window = await programWindow(app.child.pid, "Brivane");
      const icon = execFileSync("xprop", ["-id", window, "_NET_WM_ICON"], { encoding: "utf8" });
      assert.equal(icon.match(/Icon \(\d+ x \d+\)/g)?.join(), "Icon (16 x 16)", icon);

      await evaluate(recordIntents);
      const owner = app.child.pid;
      const stop = () => process.kill(owner, "SIGSTOP");
      const resume = () => process.kill(owner, "SIGCONT");
      try {
        // Stalled for two fifths of the give-up after the request reached the window's socket
        // (longer than a sender that resent after a few seconds would wait, with time to spare
        // for the answer): the later start waits, and its request is applied once.
        stop();
        await until("the window to stop", 10_000, () => processState(owner) === "T");
        const stalled = await startProgram(home, ["--", files.stalled], giveUpEnv);
        await until("the request in the stalled window's socket", 60_000, () => queuedConnections(runtimeDir) > 0);
        await sleep((giveUpMs * 2) / 5);
        resume();
        const first = await exitOf(stalled, "the later start");
        assert.equal(first.code, 0, `later start: ${JSON.stringify(first)}\n${stalled.output()}`);

        // Stalled past the give-up: the later start says so, and its request is never applied.
        stop();
        await until("the window to stop", 10_000, () => processState(owner) === "T");
        const givenUp = await startProgram(home, ["--", files["given-up"]], giveUpEnv);
        const second = await exitOf(givenUp, "the later start that gives up");
        resume();
        assert.equal(second.code, 1, `later start: ${JSON.stringify(second)}\n${givenUp.output()}`);
        assert.ok(givenUp.output().includes(notTaken), givenUp.output());
      } finally {
        resume();
      }

      // A request after both: once it has arrived, whatever the window had of the earlier ones
      // has been handled before it.
      const after = await startProgram(home, ["--", files.after], giveUpEnv);
      const third = await exitOf(after, "the last later start");
      assert.equal(third.code, 0, `later start: ${JSON.stringify(third)}\n${after.output()}`);
      const intents = await until("the last request", 30_000, async () => {
        const taken = await evaluate(takenIntents);
        return taken.some((intent) => intent.files.includes(files.after)) ? taken : null;
      });
      assert.deepEqual(intents.map((intent) => intent.files), [[files.stalled], [files.after]]);
      assert.equal(await evaluate(announced), 2);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Runs the program with these arguments (texts or byte buffers) from `dir`, through the shell, so
// that bytes that are not UTF-8 reach it as they are.
function startIn(home, dir, args, env = {}) {
  const octal = (bytes) => [...Buffer.from(bytes)].map((b) => "\\" + b.toString(8).padStart(3, "0")).join("");
  const word = (bytes) => `"$(printf '${octal(bytes)}')"`;
  const script = `cd ${word(dir)} && exec ${word(program)} ${args.map(word).join(" ")}`;
  return startProgram(home, ["-c", script], env, "/bin/sh");
}

// Option names the toolkit would take for its own, "--" and a file name that is not UTF-8: the
// files the intent holds, below the working folder (U+FFFD for what is not text).
const commandLines = [
  { args: ["-platform", "platform.png"], files: ["platform.png"] },
  { args: ["-display", "display.png"], files: ["display.png"] },
  { args: ["-style", "style.png"], files: ["style.png"] },
  { args: ["-reverse", "reverse.png"], files: ["reverse.png"] },
  { args: ["-qwindowgeometry", "geometry.png"], files: ["geometry.png"] },
  { args: ["--qmljsdebugger=port:3768,block", "debugger.png"], files: ["debugger.png"] },
  { args: ["--", "-platform", "dashes.png"], files: ["-platform/inside.png", "dashes.png"] },
  { args: [Buffer.from("caf\xe9.png", "latin1")], files: ["caf\uFFFD.png"] },
];

// The files of every row, where the rows are run from.
function writeRowFiles(dir) {
  mkdirSync(join(dir, "-platform"), { recursive: true });
  for (const { files } of commandLines) for (const file of files) writePng(join(dir, file), 8, 8);
}

const mediaPaths = async (invoke) => (await invoke("get_snapshot")).media.map((m) => m.path).sort();

test("every argument is the program's own, as first start and as second start", { timeout: 900_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    const dir = join(home, "work");
    writeRowFiles(dir);

    // As second start, against one running window: each hands its files over and ends.
    await withProgram(home, async ({ invoke }) => {
      for (const { args, files } of commandLines) {
        const row = JSON.stringify(args.map(String));
        const second = await startIn(home, dir, args, giveUpEnv);
        const ended = await exitOf(second, `the second start ${row}`);
        assert.equal(ended.code, 0, `${row}: ${JSON.stringify(ended)}\n${second.output()}`);
        const expected = files.map((file) => join(dir, file));
        await until(`the files of ${row}`, 30_000, async () => {
          const paths = await mediaPaths(invoke);
          return expected.every((path) => paths.includes(path));
        });
      }
      // From a folder removed under it, a relative name names no file: the start refuses it,
      // naming it, and hands nothing over that the window would look for in its own folder.
      const gone = join(home, "gone");
      const ghost = await startProgram(home, ["-c", 'mkdir "$0" && cd "$0" && rmdir "$0" && exec "$1" ghost.png --auto-start', gone, program], giveUpEnv, "/bin/sh");
      const refused = await exitOf(ghost, "the start from a removed folder");
      assert.equal(refused.code, 1, `${JSON.stringify(refused)}\n${ghost.output()}`);
      assert.match(ghost.output(), /Brivane cannot open “ghost\.png”: the folder it was started from cannot be read/);
      assert.ok(!(await mediaPaths(invoke)).some((path) => path.endsWith("ghost.png")));
    });

    // As first start: the window opens with the row's files and nothing else.
    for (const { args, files } of commandLines) {
      const row = JSON.stringify(args.map(String));
      const rowHome = makeHome();
      try {
        const app = await startIn(rowHome, dir, args);
        await withAttached(app, async ({ evaluate }) => {
          await until(`the start-up of ${row}`, 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
          const invoke = await probeInvoke(evaluate);
          const expected = files.map((file) => join(dir, file)).sort();
          await until(`the files of ${row}`, 30_000, async () => JSON.stringify(await mediaPaths(invoke)) === JSON.stringify(expected));
        }, attachPage);
      } finally {
        rmSync(rowHome, { recursive: true, force: true });
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
