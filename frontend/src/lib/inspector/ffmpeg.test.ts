import { describe, expect, it } from "vitest";
import type { CapabilityInfo, UiSettings } from "../records/records";
import { needsFfmpegForExport, noticeNames, noticeTitle, platformFromUserAgent, probeNeedsFfmpeg } from "./ffmpeg";
import { catalogSnapshot } from "./test_fixture";

describe("when a video needs the user's FFmpeg", () => {
  const base = catalogSnapshot((s) => {
    s.settings.task = "video";
    s.settings.video_codec = "h264";
  });
  const caps = (media: CapabilityInfo["media"]): CapabilityInfo => ({ ...base.capabilities, media });
  const mp4Only = { system_codecs: { label: "Media Foundation", containers: ["mp4"] } };

  it.each<[string, Partial<UiSettings>, CapabilityInfo["media"], boolean]>([
    ["H.264 to MKV with MP4-only system codecs", { video_container: "mkv" }, mp4Only, true],
    ["H.264 to MP4 with system codecs", { video_container: "mp4" }, mp4Only, false],
    ["HEVC without codecs or FFmpeg", { video_codec: "hevc" }, {}, true],
    ["a detected FFmpeg", {}, { external_ffmpeg: { detected: ["/usr/bin/ffmpeg"] } }, false],
    ["a chosen FFmpeg", { external_ffmpeg_path: " /opt/ffmpeg " }, {}, false],
    ["AV1", { video_codec: "av1" }, {}, false],
    ["an image task", { task: "upscale" }, {}, false],
  ])("%s: %s", (_name, change, media, expected) => {
    expect(needsFfmpegForExport({ ...base.settings, ...change }, caps(media))).toBe(expected);
  });

  it.each([
    [{ reason: "external_ffmpeg_required" }, true],
    [{ error_message: "This is a Patent-Licensed Format" }, true],
    [{ reason: "corrupt" }, false],
  ])("a probe failure %j needs FFmpeg: %s", (data, expected) => {
    expect(probeNeedsFfmpeg(data)).toBe(expected);
  });

  it.each<["open" | "export", string[], string, string, string]>([
    ["export", [], "Media Foundation", "mkv", "H.264 and HEVC in MKV need FFmpeg"],
    ["export", [], "Media Foundation", "mp4", "H.264 and HEVC export needs FFmpeg"],
    ["export", [], "", "mkv", "H.264 and HEVC export needs FFmpeg"],
    ["open", ["a", "b"], "", "mp4", "These videos need FFmpeg"],
    ["open", ["a"], "", "mp4", "This video needs FFmpeg"],
  ])("the %s notice for %j is titled %s", (context, names, codecs, container, title) => {
    expect(noticeTitle(context, names, codecs, container)).toBe(title);
  });

  it("names items by the media list, else by the last part of the path", () => {
    expect(noticeNames(["/v/a.wmv", "C:\\v\\b.flv", "/v/"], [{ path: "/v/a.wmv", name: "Holiday" }])).toEqual([
      "Holiday", "b.flv", "/v/",
    ]);
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) Chrome/102", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "macos"],
  ])("reads the platform of %s as %s", (agent, platform) => {
    expect(platformFromUserAgent(agent)).toBe(platform);
  });
});
