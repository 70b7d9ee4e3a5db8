// The window's own figures, each against a reference in the same run (three runs of each case,
// alternating; min/median/max of the per-run ratios):
//   - the start's breakdown (process start → navigation start → first page script →
//     DOMContentLoaded → the start-up's first answer), against bench-minimal-webview, a Qt
//     WebEngine program that shows one static page from a custom scheme;
//   - the answer of get_snapshot on its way to the page with 1,000 items of 100 KB previews:
//     from the call to the channel's reply and to the fetched text in the page, and the
//     answer's parse;
//   - the PSS of the program and its webview processes once the page has settled, 1,000 items
//     against an empty store;
//   - the page's main-thread time for one "state-changed" refresh with 1,000 items
//     (Performance.getMetrics TaskDuration and ScriptDuration before and after).
// Needs a display: scripts/bench runs it under a virtual one.
//
//   node bench/window_breakdown.mjs [runs] [settle-seconds]     (defaults 3 and 15)
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import {
  attachTarget,
  makeHome,
  root,
  seedPictures,
  sleep,
  startProgram,
  until,
  withAttached,
  writePng,
} from "../tests/e2e/program.mjs";

const items = 1000;
const runs = Number(process.argv[2] ?? 3);
const settleSeconds = Number(process.argv[3] ?? 15);
const minimalProgram = join(root, "build/bin/bench-minimal-webview");
if (!process.env.DISPLAY) {
  console.error("window_breakdown: needs a display (run it under xvfb-run)");
  process.exit(2);
}

const epochNow = () => performance.timeOrigin + performance.now();

// A greyscale PNG of random pixels: the stand-in engine's JPEG preview of it (quality 80) is
// about 100 KB as a data URL, as large as a real photograph's.
const writeNoisePng = (path) => writePng(path, 360, 330, { pixel: () => (Math.random() * 256) | 0, level: 1 });

async function seededHome(count) {
  const home = makeHome();
  if (count === 0) return home;
  const folder = await seedPictures(home, count, writeNoisePng);
  // The media folder is no longer needed: the store holds the previews.
  rmSync(folder, { recursive: true, force: true });
  return home;
}

const attachTo = (prefix) => (app) => attachTarget(app, prefix);

// The page's own timestamps (epoch milliseconds), read once the marks are there.
const timeline = `(() => {
  const mark = (name) => performance.getEntriesByName(name)[0]?.startTime;
  const nav = performance.getEntriesByType("navigation")[0];
  if (mark("first-script") === undefined || !nav || !(nav.domContentLoadedEventStart > 0)) return null;
  return {
    origin: performance.timeOrigin,
    firstScript: mark("first-script"),
    contentLoaded: nav.domContentLoadedEventStart,
    firstAnswer: mark("first-answer") ?? null,
  };
})()`;

async function readTimeline(evaluate, needAnswer) {
  return until("the page's marks", 300_000, async () => {
    const t = await evaluate(timeline);
    return t && (!needAnswer || t.firstAnswer !== null) ? t : null;
  });
}

// The PSS of a process and every process below it (the webview's helpers), in bytes.
function treePss(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  let total = 0;
  const pending = [pid];
  while (pending.length) {
    const next = pending.pop();
    try {
      const rollup = readFileSync(`/proc/${next}/smaps_rollup`, "utf8");
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * 1024;
    } catch {
      // Gone, or not ours to read.
    }
    pending.push(...(children.get(next) ?? []));
  }
  return total;
}

// A probe beside the page's channel client: it calls the bridge itself and times what arrives.
// A large answer comes as an address; the probe fetches and parses it on the page's main thread
// (the page itself does both in its worker). It also counts the large answers to the page's own
// calls.
const installTimer = `(() => {
  if (window.__timer) return true;
  const transport = window.qt.webChannelTransport;
  const page = transport.onmessage;
  const timer = { info: null, pending: null, result: null, pageAnswers: 0 };
  transport.onmessage = (message) => {
    const arrived = performance.now();
    if (timer.info && typeof message.data === "string" && !(timer.pending && message.data.includes('"' + timer.pending.id + '"'))) {
      const signal = timer.info.signals.find(([name]) => name === "reply_at")[1];
      const m = JSON.parse(message.data);
      if (m.type === 1 && m.signal === signal) timer.pageAnswers++;
    }
    if (typeof message.data === "string" && timer.pending && message.data.includes('"' + timer.pending.id + '"')) {
      const pending = timer.pending;
      timer.pending = null;
      const envelope = JSON.parse(message.data);
      const fetched = timer.info.signals.find(([name]) => name === "reply_at")[1] === envelope.signal;
      const read = (loaded, text) => {
        const parsing = performance.now();
        const answer = JSON.parse(text);
        const parsed = performance.now();
        timer.result = {
          toMessage: arrived - pending.sent,
          toFetched: loaded - pending.sent,
          chars: text.length,
          textRead: parsing - loaded,
          answerParse: parsed - parsing,
          items: answer.media.length,
        };
      };
      // A small answer came inside the message itself.
      if (!fetched) return read(arrived, envelope.args[2]);
      const request = new XMLHttpRequest();
      request.open("GET", envelope.args[2]);
      request.onload = () => {
        const loaded = performance.now();
        read(loaded, request.responseText);
      };
      request.send();
      return;
    }
    if (typeof message.data === "string" && message.data.includes('"probe-init"')) {
      timer.info = JSON.parse(message.data).data.bridge;
      return;
    }
    page(message);
  };
  timer.call = (id) => {
    const index = timer.info.methods.find(([name]) => name === "invoke")[1];
    timer.pending = { id, sent: performance.now() };
    transport.send(JSON.stringify({ type: 6, object: "bridge", method: index, args: [id, "get_snapshot", "{}"], id: "t-" + id }));
  };
  timer.emit = (name, payload) => {
    const signal = timer.info.signals.find(([signalName]) => signalName === "event")[1];
    page({ data: JSON.stringify({ type: 1, object: "bridge", signal, args: [name, JSON.stringify(payload)] }) });
  };
  transport.send(JSON.stringify({ type: 3, id: "probe-init" }));
  window.__timer = timer;
  return true;
})()`;

const shownList = (count) => `(() => {
  if (document.querySelector(".app-shell.booting")) return false;
  const count = document.querySelector("[data-testid=media-count]")?.textContent ?? "";
  const rows = document.querySelectorAll('[aria-label="Media items"] > li').length;
  return ${count} === 0 ? count === "" && rows === 0 : count === "${count}" && rows === ${count};
})()`;

async function metrics(client) {
  const { metrics: list } = await client.Performance.getMetrics();
  const value = (name) => list.find((m) => m.name === name)?.value ?? 0;
  return { task: value("TaskDuration"), script: value("ScriptDuration") };
}

// One start of the real program: its timeline, and with `deep` the answer path, the idle PSS
// and one refresh.
async function measureProgram(home, count, deep) {
  const started = epochNow();
  const app = await startProgram(home);
  // Not attachPage: with a full store the first answer can take longer than it waits.
  return withAttached(app, async (page) => {
    const { client } = page;
    const t = await readTimeline(page.evaluate, true);
    const result = {
      navigation: t.origin - started,
      firstScript: t.origin + t.firstScript - started,
      contentLoaded: t.origin + t.contentLoaded - started,
      firstAnswer: t.origin + t.firstAnswer - started,
    };
    if (!deep) return result;

    await until(`the list of ${count}`, 120_000, () => page.evaluate(shownList(count)));
    await sleep(settleSeconds * 1000);
    result.pss = treePss(app.child.pid);

    await client.Performance.enable();
    await page.evaluate(installTimer);
    await until("the channel's description", 10_000, () => page.evaluate("!!window.__timer.info"));
    // One refresh as a "state-changed" event sets it off, through the page's own handler: the
    // page waits 80 ms, asks for the snapshot, has its worker fetch and parse it, applies it and
    // renders. The wait ends five seconds after the answer's address came (the worker takes one
    // to two), or after a fixed second for the empty store's small answer; only the main
    // thread's busy time is counted, so the waiting itself adds little.
    const before = await metrics(client);
    await page.evaluate(`(async () => {
      const timer = window.__timer;
      const answers = timer.pageAnswers;
      timer.emit("state-changed", {});
      const deadline = performance.now() + ${count === 0 ? 1000 : 120_000};
      while (timer.pageAnswers === answers && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      if (timer.pageAnswers !== answers) await new Promise((r) => setTimeout(r, 5000));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await new Promise((r) => setTimeout(r, 500));
      return true;
    })()`, true);
    const after = await metrics(client);
    // Both in seconds.
    result.refreshTask = (after.task - before.task) * 1000;
    result.refreshScript = (after.script - before.script) * 1000;

    await page.evaluate(`window.__timer.call("timed-answer")`);
    result.answer = await until("the timed answer", 120_000, () => page.evaluate("window.__timer.result"));

    await page.evaluate("window.close()");
    await Promise.race([app.exited, sleep(20_000)]);
    return result;
  }, attachTo("brivane://"));
}

async function measureMinimal(home) {
  const started = epochNow();
  // Started with the same environment as the real program.
  const app = await startProgram(home, [], {}, minimalProgram);
  return withAttached(app, async (page) => {
    const t = await readTimeline(page.evaluate, false);
    return {
      navigation: t.origin - started,
      firstScript: t.origin + t.firstScript - started,
      contentLoaded: t.origin + t.contentLoaded - started,
    };
  }, attachTo("bench://"));
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const spread = (values) => {
  const s = sorted(values);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const fmt = (s, digits = 2) => `${s.min.toFixed(digits)} / ${s.median.toFixed(digits)} / ${s.max.toFixed(digits)}`;
const ms = (values) => fmt(spread(values), 0);
const mb = (bytes) => bytes / 1e6;

const homes = { empty: await seededHome(0), full: await seededHome(items), minimal: makeHome() };
try {
  const minimal = [];
  const empty = [];
  const full = [];
  for (let run = 0; run < runs; run++) {
    minimal.push(await measureMinimal(homes.minimal));
    empty.push(await measureProgram(homes.empty, 0, true));
    full.push(await measureProgram(homes.full, items, true));
  }
  const column = (list, key) => list.map((r) => r[key]);
  console.log(`runs of each: ${runs}; every figure min / median / max`);
  console.log("| start (ms after the process start) | navigation | first script | DOMContentLoaded | first answer |");
  console.log("|---|---|---|---|---|");
  for (const [name, list] of [["minimal program", minimal], ["empty store", empty], [`${items} items`, full]]) {
    const answer = list[0].firstAnswer === undefined ? "" : ms(column(list, "firstAnswer"));
    console.log(`| ${name} | ${ms(column(list, "navigation"))} | ${ms(column(list, "firstScript"))} | ` +
      `${ms(column(list, "contentLoaded"))} | ${answer} |`);
  }
  const ratios = (list) => list.map((r, i) => r.firstScript / minimal[i].firstScript);
  console.log(`first script, empty store / minimal program: ${fmt(spread(ratios(empty)))} (target at most 1.5)`);
  console.log(`first script, ${items} items / minimal program: ${fmt(spread(ratios(full)))} (target at most 1.5)`);

  const pssRatios = full.map((r, i) => r.pss / empty[i].pss);
  console.log(`idle PSS after ${settleSeconds} s (MB): empty ${fmt(spread(column(empty, "pss").map(mb)), 0)}; ` +
    `${items} items ${fmt(spread(column(full, "pss").map(mb)), 0)}`);
  console.log(`idle PSS, ${items} items / empty: ${fmt(spread(pssRatios))} (target at most 1.3)`);
  console.log(`one refresh, page main-thread time (ms): ${items} items task ${ms(column(full, "refreshTask"))}, ` +
    `script ${ms(column(full, "refreshScript"))}; empty task ${ms(column(empty, "refreshTask"))} (target under 100)`);
  const answers = column(full, "answer");
  console.log(`get_snapshot to the page, ${items} items (ms): call to the reply ${ms(answers.map((a) => a.toMessage))}; ` +
    `call to the fetched text ${ms(answers.map((a) => a.toFetched))}; text read ${ms(answers.map((a) => a.textRead))}; ` +
    `answer parse ${ms(answers.map((a) => a.answerParse))}; answer ${mb(answers[0].chars).toFixed(1)} M chars`);
} finally {
  for (const home of Object.values(homes)) rmSync(home, { recursive: true, force: true });
}
