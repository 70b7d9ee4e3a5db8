// Launch requests and the native menu in the real window with the stand-in engine: a second start
// with a file, a recipe and --auto-start runs the job without a click, a request runs the files
// it names and nothing else (the files its paths open, whatever links they pass through), a later
// request does not drop an earlier one that waits, and the menu's keyboard accelerators, typed
// through the X server, reach the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  clickButton, finishedJob, installQuickModel, makeHome, probeInvoke, program, programWindow, sleep, startProgram, until, useOutputFolder, withAttached, withProgram, writePng, xdotool,
} from "./program.mjs";

const pngWidth = (path) => readFileSync(path).readUInt32BE(16);

test("a second start with a file, a recipe stored without output settings and --auto-start runs the job without a click", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    installQuickModel(home);
    const picture = join(home, "picture.png");
    writePng(picture, 16, 12);
    const output = join(home, "out");
    mkdirSync(output);

    await withProgram(home, async ({ invoke, evaluate }) => {
      const stored = await useOutputFolder(invoke, output);
      // Twice the size, where Quick would take four times; no output settings, so the current ones
      // stay; the other fields as the page saves them.
      const keep = (...keys) => Object.fromEntries(keys.map((k) => [k, stored[k]]));
      await invoke("save_recipe", {
        recipe: {
          id: "r-twice", name: "Twice Over", task: "upscale", model_id: "span_photo_x4", output_scale: 2,
          video_model_id: "frame_by_frame", custom_model_path: "", enable_face_model: false, quality: "custom", fixes: [],
          stages: [{ kind: "upscale", model_id: "span_photo_x4" }],
          ...keep("tile_size", "halo", "precision", "safe_memory", "video_hdr_mode", "video_target_resolution",
            "video_low_memory", "face_fidelity", "content"),
        },
      });

      const second = await startProgram(home, ["--recipe", "  twice over ", "--auto-start", picture]);
      const handed = await Promise.race([second.exited, sleep(20_000).then(() => null)]);
      assert.ok(handed, "the second start did not exit");
      assert.equal(handed.code, 0, `second start: ${JSON.stringify(handed)}\n${second.output()}`);

      const job = await finishedJob(invoke).catch(async (error) => {
        // What the page got to, for the report.
        const { media, settings, runtime } = await invoke("get_snapshot");
        const modal = await evaluate("document.querySelector('[role=dialog]')?.textContent ?? ''");
        error.message += `\nmedia ${JSON.stringify(media.map((m) => [m.name, m.probe_status, m.selected]))}`;
        error.message += `\ntask ${settings.task}, model ${settings.selected_model_id}, engine ${runtime.worker}, modal ${modal}`;
        throw error;
      });
      assert.equal(job.status, "completed", job.error);
      assert.equal(job.media_name, "picture.png");
      assert.ok(job.output_path.startsWith(output) && existsSync(job.output_path), `no output at ${job.output_path}`);
      // The recipe's scale, not Quick's.
      assert.equal(pngWidth(job.output_path), 32);
      const { media, settings } = await invoke("get_snapshot");
      assert.equal(settings.output_scale, 2);
      assert.deepEqual(
        [settings.output_format, settings.jpeg_quality, settings.video_container, settings.video_codec],
        [stored.output_format, stored.jpeg_quality, stored.video_container, stored.video_codec],
      );
      assert.deepEqual(media.map((m) => [m.path, m.selected]), [[picture, true]]);
      assert.equal(await evaluate("document.querySelector('[role=dialog]')?.textContent ?? ''"), "");
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("an item started by hand while its automatic start waits for a missing model runs once", { timeout: 240_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    // Best's model is there, Quick's is not: the automatic start waits for it.
    const models = join(home, ".local/share/Brivane/models");
    mkdirSync(models, { recursive: true });
    const best = join(models, "4xNomosWebPhoto_RealPLKSR.pth");
    writeFileSync(best, "");
    truncateSync(best, 29_683_482);
    const armed = join(home, "armed_one.png");
    const witness = join(home, "witness.png");
    writePng(armed, 16, 12);
    writePng(witness, 8, 6);

    const app = await startProgram(home, ["--auto-start", armed]);
    await withAttached(app, async ({ evaluate }) => {
      await until("the start-up", 30_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
      const invoke = await probeInvoke(evaluate);
      await until("the request's item, probed and selected", 30_000, async () => {
        const { media } = await invoke("get_snapshot");
        return media.length === 1 && media[0].probe_status === "ready" && media[0].selected;
      });
      // Best, then Upscale selected, with nothing in between that could let the waiting start go first.
      const pressed = await evaluate(`(async () => {
        const button = (name) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name);
        const best = [...document.querySelectorAll(".preset-name")].find((n) => n.textContent.trim() === "Best")?.closest("button");
        if (!best || best.disabled) return "no Best";
        best.click();
        for (let i = 0; i < 100 && !(button("Upscale selected") && !button("Upscale selected").disabled); i++) await Promise.resolve();
        const start = button("Upscale selected");
        if (!start || start.disabled) return "no start";
        start.click();
        return "started";
      })()`, true);
      assert.equal(pressed, "started");
      const first = await finishedJob(invoke);
      assert.equal(first.status, "completed", first.error);

      // A later request that starts on its own: its own refreshes give a waiting start of the
      // first item every chance to run, before its own job is queued.
      const second = await startProgram(home, ["--auto-start", witness]);
      const handed = await Promise.race([second.exited, sleep(20_000).then(() => null)]);
      assert.ok(handed, "the second start did not exit");
      const jobs = await until("the witness's job to end", 60_000, async () => {
        const list = (await invoke("get_snapshot")).jobs;
        return list.some((j) => j.media_name === "witness.png" && ["completed", "failed"].includes(j.status)) ? list : null;
      });
      assert.deepEqual(jobs.map((j) => [j.media_name, j.status]).sort(), [["armed_one.png", "completed"], ["witness.png", "completed"]]);
      assert.equal(existsSync(join(dirname(first.output_path), "armed_one_upscaled_4x_1.png")), false);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Starts the program on `home` for the body, its start-up finished, with `invoke` through the probe.
async function withStarted(home, env, body) {
  await withAttached(await startProgram(home, [], env), async ({ evaluate }) => {
    await until("the start-up", 60_000, async () => (await evaluate("document.documentElement.dataset.bridge || ''")).startsWith("ok"));
    await body({ evaluate, invoke: await probeInvoke(evaluate) });
  });
}

// Hands a request to the running program through a second start, which must end at once.
async function secondStart(home, args) {
  const second = await startProgram(home, args);
  const handed = await Promise.race([second.exited, sleep(30_000).then(() => null)]);
  assert.ok(handed, "the second start did not exit");
  assert.equal(handed.code, 0, `second start: ${JSON.stringify(handed)}\n${second.output()}`);
}

// Hands a request to the running program through a second start run from `dir`, as a shell
// there would start it; the start must end at once.
async function secondStartIn(home, dir, args) {
  const second = await startProgram(home, ["-c", 'cd "$1" && shift && exec "$@"', "sh", dir, program, ...args], {}, "/bin/sh");
  const handed = await Promise.race([second.exited, sleep(30_000).then(() => null)]);
  assert.ok(handed, "the second start did not exit");
  assert.equal(handed.code, 0, `second start: ${JSON.stringify(handed)}\n${second.output()}`);
}

// Waits until no job is queued or running and answers the jobs, as [name, status], by name.
async function settledJobs(invoke, expected) {
  const jobs = await until(`${expected} jobs to end`, 90_000, async () => {
    const list = (await invoke("get_snapshot")).jobs;
    return list.length >= expected && list.every((j) => ["completed", "failed", "interrupted", "cancelled"].includes(j.status)) ? list : null;
  });
  return jobs.map((j) => [j.media_name, j.status]).sort();
}

test("a second start naming listed files with --auto-start runs those files, in Single and in Batch", { timeout: 240_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    installQuickModel(home);
    const [a, b, c] = ["a.png", "b.png", "c.png"].map((name) => join(home, name));
    for (const path of [a, b, c]) writePng(path, 16, 12);
    const output = join(home, "out");
    mkdirSync(output);
    await withStarted(home, {}, async ({ evaluate, invoke }) => {
      await useOutputFolder(invoke, output);
      await invoke("add_media", { paths: [a, b, c], replace: false });
      const { media } = await until("the three pictures probed", 30_000, async () => {
        const snapshot = await invoke("get_snapshot");
        return snapshot.media.length === 3 && snapshot.media.every((m) => m.probe_status === "ready") ? snapshot : null;
      });
      await invoke("select_media", { id: media.find((m) => m.path === b).id });
      await until("b.png selected on the page", 30_000, () =>
        evaluate(`document.querySelector('[aria-label="Media items"] [aria-current=true]')?.textContent.includes("b.png") ?? false`),
      );
      await until("the Upscale task", 10_000, () => evaluate(clickButton("Upscale")));
      await until("Single mode", 10_000, () => evaluate(clickButton("Single")));
      await until("Single stored", 10_000, async () => !(await invoke("get_snapshot")).settings.batch_mode);

      await secondStart(home, ["--auto-start", a]);
      assert.deepEqual(await settledJobs(invoke, 1), [["a.png", "completed"]]);
      // The picture asked for is the one shown.
      assert.equal((await invoke("get_snapshot")).media.find((m) => m.selected)?.path, a);

      await until("Batch mode", 10_000, () => evaluate(clickButton("Batch")));
      await until("Batch stored", 10_000, async () => (await invoke("get_snapshot")).settings.batch_mode);
      await secondStart(home, ["--auto-start", c]);
      assert.deepEqual(await settledJobs(invoke, 2), [["a.png", "completed"], ["c.png", "completed"]]);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a second request while the first waits for its probe: both requests' files run, each once", { timeout: 240_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    installQuickModel(home);
    const [slow, two] = ["slow.png", "two.png"].map((name) => join(home, name));
    for (const path of [slow, two]) writePng(path, 16, 12);
    const output = join(home, "out");
    mkdirSync(output);
    // Every probe waits until the gate file exists.
    const gate = join(home, "probe-gate");
    await withStarted(home, { BRIVANE_FAKE_ENGINE_PROBE_GATE: gate }, async ({ invoke }) => {
      await useOutputFolder(invoke, output);
      await secondStart(home, ["--auto-start", slow]);
      await until("slow.png listed, its probe waiting", 30_000, async () =>
        (await invoke("get_snapshot")).media.some((m) => m.path === slow && m.probe_status === "pending"),
      );
      await secondStart(home, ["--auto-start", two]);
      await until("two.png listed", 30_000, async () => (await invoke("get_snapshot")).media.some((m) => m.path === two));
      writeFileSync(gate, "");
      assert.deepEqual(await settledJobs(invoke, 2), [["slow.png", "completed"], ["two.png", "completed"]]);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a second start runs the file its path opens, through a linked folder, a file link, a link's \"..\" and a linked folder", { timeout: 480_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    installQuickModel(home);
    // pictures/a.png and other/a.png are both listed. From pictures, "lnk/.." is other, since
    // lnk leads into other/sub; spelled out, it would be pictures itself.
    const [pictures, other, work] = ["pictures", "other", "work"].map((name) => join(home, name));
    for (const dir of [pictures, join(other, "sub"), work]) mkdirSync(dir, { recursive: true });
    const a = join(pictures, "a.png");
    const otherA = join(other, "a.png");
    const fresh = join(pictures, "new.png");
    // Widths that tell the files apart in their outputs.
    const widths = { [a]: 16, [otherA]: 24, [fresh]: 10 };
    writePng(a, 16, 12);
    writePng(otherA, 24, 6);
    symlinkSync(pictures, join(home, "linkdir"));
    symlinkSync("a.png", join(pictures, "alias.png"));
    symlinkSync(join(other, "sub"), join(pictures, "lnk"));
    const output = join(home, "out");
    mkdirSync(output);

    await withStarted(home, {}, async ({ evaluate, invoke }) => {
      await useOutputFolder(invoke, output);
      await invoke("add_media", { paths: [a, otherA], replace: false });
      await until("the two pictures probed", 30_000, async () => {
        const { media } = await invoke("get_snapshot");
        return media.length === 2 && media.every((m) => m.probe_status === "ready");
      });
      await until("the Upscale task", 10_000, () => evaluate(clickButton("Upscale")));
      await until("Single mode", 10_000, () => evaluate(clickButton("Single")));
      await until("Single stored", 10_000, async () => !(await invoke("get_snapshot")).settings.batch_mode);

      const rows = [
        { name: "a file in a linked folder", dir: work, args: ["../linkdir/a.png"], ran: [a] },
        { name: "a link to the file", dir: pictures, args: ["alias.png"], ran: [a] },
        { name: "\"..\" after a linked folder", dir: pictures, args: ["lnk/../a.png"], ran: [otherA] },
        // The listed item inside it as well as the new one.
        { name: "a linked folder", dir: work, args: ["../linkdir"], ran: [a, fresh], before: () => writePng(fresh, 10, 10) },
      ];
      for (const row of rows) {
        row.before?.();
        const earlier = new Set((await invoke("get_snapshot")).jobs.map((j) => j.id));
        await secondStartIn(home, row.dir, [...row.args, "--auto-start"]);
        const dialog = () => evaluate("document.querySelector('[role=dialog]')?.textContent ?? ''");
        const seen = await until(`the jobs of ${row.name}`, 90_000, async () => {
          const snapshot = await invoke("get_snapshot");
          const jobs = snapshot.jobs.filter((j) => !earlier.has(j.id));
          const settled = jobs.length >= row.ran.length && jobs.every((j) => ["completed", "failed", "cancelled", "interrupted"].includes(j.status));
          const message = await dialog();
          return settled || message ? { ...snapshot, jobs, message } : null;
        });
        assert.equal(seen.message, "", `${row.name}: a message instead of the jobs`);
        const ran = seen.jobs.map((job) => {
          assert.equal(job.status, "completed", `${row.name}: ${job.error}`);
          const path = seen.media.find((m) => m.id === job.media_id)?.path;
          // The engine read that very file: its output is four times its width.
          assert.equal(pngWidth(job.output_path), 4 * widths[path], `${row.name}: ${path} -> ${job.output_path}`);
          return path;
        });
        assert.deepEqual(ran.sort(), [...row.ran].sort(), row.name);
      }
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// Holds back the page's "native-menu-action" events (recording them) until told to let them
// through, so keys that open dialogs or start work can be checked without doing so.
const holdMenuEvents = `(() => {
  const transport = qt.webChannelTransport;
  const page = transport.onmessage;
  const signal = window.__probe.info.signals.find(([name]) => name === "event")[1];
  window.__menu = { seen: [], pass: false };
  transport.onmessage = (message) => {
    const m = typeof message.data === "string" ? JSON.parse(message.data) : message.data;
    if (m.type === 1 && m.object === "bridge" && m.signal === signal && m.args[0] === "native-menu-action") {
      window.__menu.seen.push(JSON.parse(m.args[1]));
      if (!window.__menu.pass) return;
    }
    page(message);
  };
  return true;
})()`;

test("the native menu's accelerators reach the page, and Ctrl+Shift+M opens the model library", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  try {
    await withProgram(home, async ({ app, evaluate, invoke }) => {
      await invoke("save_recipe", {
        recipe: { id: "r-first", name: "First", task: "upscale", model_id: "span_photo_x4", output_scale: 4, tile_size: 256, halo: 32, precision: "fp32", safe_memory: false },
      });
      // The menu is rebuilt with the recipe on the window's thread before save_recipe's reply is sent.
      await evaluate(holdMenuEvents);
      const window = await programWindow(app.child.pid, "Brivane");
      const keys = [
        ["ctrl+o", "file.add-media"],
        ["ctrl+shift+o", "file.add-folder"],
        ["ctrl+e", "file.open-output"],
        ["ctrl+r", "file.start"],
        ["ctrl+period", "file.cancel"],
        ["ctrl+1", "preset.quick"],
        ["ctrl+2", "preset.best"],
        ["ctrl+3", "preset.recipe.r-first"],
        ["ctrl+0", "view.fit"],
        ["ctrl+alt+0", "view.actual"],
        ["ctrl+shift+d", "view.performance"],
      ];
      for (const [key, id] of keys) {
        const before = await evaluate("window.__menu.seen.length");
        xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", key);
        const seen = await until(`${key} as ${id}`, 30_000, async () => {
          const all = await evaluate("window.__menu.seen");
          return all.length > before ? all.slice(before) : null;
        });
        assert.deepEqual(seen, [id], key);
      }

      await evaluate("window.__menu.pass = true");
      xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+shift+m");
      await until("the model library", 30_000, () =>
        evaluate(`document.querySelector('[role=dialog][aria-labelledby=library-title]') !== null`),
      );
      assert.deepEqual(await evaluate("window.__menu.seen.slice(-1)"), ["view.models"]);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
