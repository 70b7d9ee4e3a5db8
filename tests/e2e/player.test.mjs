// Local videos reach the page through the asset scheme: a file the back end granted for playback
// is served with ranges, so a <video> seeked to the end of a long clip plays from there at once;
// any other file is refused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, openSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";
import { installProbe, makeHome, until, withWindow } from "./program.mjs";

// An hour of 8 kHz 8-bit mono PCM in a WAV stream: 28.8 MB that this Chromium plays and seeks
// whatever the file's name says.
function writeLongClip(path, seconds) {
  const rate = 8000;
  const bytes = rate * seconds;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "latin1");
  header.writeUInt32LE(36 + bytes, 4);
  header.write("WAVEfmt ", 8, "latin1");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate, 28); // bytes per second
  header.writeUInt16LE(1, 32); // block align
  header.writeUInt16LE(8, 34); // bits per sample
  header.write("data", 36, "latin1");
  header.writeUInt32LE(bytes, 40);
  const fd = openSync(path, "w");
  try {
    writeSync(fd, header);
    const chunk = Buffer.alloc(rate * 60, 0x80); // silence, a minute at a time
    for (let written = 0; written < bytes; written += chunk.length) writeSync(fd, chunk);
  } finally {
    closeSync(fd);
  }
}

// Calls a command through the probe and waits for its reply.
async function invoke(evaluate, name, args) {
  const id = await evaluate(`(() => {
    const id = "player-" + Math.random().toString(36).slice(2);
    window.__probe.call("invoke", [id, ${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(args))}]);
    return id;
  })()`);
  const reply = await until(`the reply to ${name}`, 60_000, () =>
    evaluate(`window.__probe.replies[${JSON.stringify(id)}] ?? null`),
  );
  const payload = JSON.parse(reply.payload);
  if (!reply.ok) throw new Error(`${name}: ${payload}`);
  return payload;
}

const REFUSED = { duration: 0, error: 4 };
const assetUrl = (path) => "asset://localhost/" + encodeURIComponent(path);

// Adds a <video> for the URL and answers what it did: its duration once known, or its error (a
// refused request is a source the element cannot use).
const loadVideo = (url) => `new Promise((resolve) => {
  const video = document.createElement("video");
  video.id = "probe-video";
  video.preload = "metadata";
  video.muted = true;
  video.addEventListener("loadedmetadata", () => resolve({ duration: video.duration, error: 0 }));
  video.addEventListener("error", () => resolve({ duration: 0, error: video.error?.code ?? -1 }));
  video.src = ${JSON.stringify(url)};
  document.body.append(video);
})`;

test("a granted long clip is served and seeks to its end; other files are refused", { timeout: 180_000 }, async () => {
  assert.ok(process.env.DISPLAY, "the window test needs a display (run it under xvfb-run)");
  const home = makeHome();
  const media = join(home, "media");
  mkdirSync(media);
  const clip = join(media, "long clip.mp4");
  const other = join(media, "other.mp4");
  const hour = 3600;
  writeLongClip(clip, hour);
  writeLongClip(other, 2);

  await withWindow(home, async ({ evaluate }) => {
    await until("the probe", 10_000, () => evaluate(installProbe));
    await until("the probe's channel", 10_000, () => evaluate("window.__probe.info !== null"));

    // Nothing is granted yet: even the clip is refused.
    assert.deepEqual(await evaluate(loadVideo(assetUrl(clip)), true), REFUSED);
    await evaluate("document.getElementById('probe-video').remove()");

    await invoke(evaluate, "add_media", { paths: [clip], replace: false });
    const snapshot = await invoke(evaluate, "get_snapshot", {});
    const item = snapshot.media.find((m) => m.path === clip);
    assert.ok(item, `the clip is not in the media list: ${JSON.stringify(snapshot.media)}`);
    const info = await invoke(evaluate, "prepare_video_comparison", {
      mediaId: item.id,
      requestId: "window-test",
      forceCompatible: false,
    });
    assert.equal(info.original_path, clip);
    assert.equal(info.enhanced_path, "");

    const loaded = await evaluate(loadVideo(assetUrl(clip)), true);
    assert.equal(loaded.error, 0);
    assert.ok(Math.abs(loaded.duration - hour) < 1, `duration ${loaded.duration}`);

    // Seek two seconds before the end and play: it must get there from a range near the end and
    // run out, not fetch the hour before it.
    const played = await evaluate(
      `new Promise((resolve) => {
        const video = document.getElementById("probe-video");
        const events = [];
        video.addEventListener("seeked", () => events.push("seeked:" + video.currentTime.toFixed(1)));
        // A source served without ranges is a stream: nothing of it would be seekable.
        const seekable = video.seekable.length ? video.seekable.end(video.seekable.length - 1) : 0;
        video.addEventListener("ended", () => resolve({ events, seekable, time: video.currentTime, ended: true }));
        video.addEventListener("error", () => resolve({ events, error: video.error?.code ?? -1 }));
        video.currentTime = video.duration - 2;
        video.play().catch((error) => resolve({ events, rejected: String(error) }));
      })`,
      true,
    );
    assert.equal(played.ended, true, JSON.stringify(played));
    assert.ok(played.time > hour - 0.5, JSON.stringify(played));
    assert.ok(played.seekable > hour - 1, JSON.stringify(played));
    assert.ok(played.events.some((e) => Number(e.split(":")[1]) > hour - 3), JSON.stringify(played));
    await evaluate("document.getElementById('probe-video').remove()");

    // Granting one file grants nothing beside it.
    assert.deepEqual(await evaluate(loadVideo(assetUrl(other)), true), REFUSED);
    await evaluate("document.getElementById('probe-video').remove()");
    assert.deepEqual(await evaluate(loadVideo(assetUrl(media)), true), REFUSED);
    await evaluate("document.getElementById('probe-video').remove()");
    // The same file by another spelling of its path is the same grant.
    const dotted = `${media}/../media/./long clip.mp4`;
    const again = await evaluate(loadVideo(assetUrl(dotted)), true);
    assert.equal(again.error, 0, JSON.stringify(again));
  });
});
