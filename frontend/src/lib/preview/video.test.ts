import { describe, expect, it } from "vitest";
import {
  driftCorrection,
  formatPlaybackTime,
  loadErrorText,
  nextPlaybackRate,
  playbackDuration,
  playedShare,
  restartsAtEnd,
  seekTime,
  type DriftAction,
} from "./video";

describe("driftCorrection", () => {
  const cases: Array<[string, [number, number, number, boolean, number?], DriftAction]> = [
    ["in step", [10, 10, 1, false], { kind: "rate", rate: 1 }],
    ["inside the dead band", [10, 9.98, 1.5, false], { kind: "rate", rate: 1.5 }],
    ["original lags 0.05 s: runs faster", [10, 9.95, 1, false], { kind: "rate", rate: 1.03 }],
    ["original leads 0.05 s: runs slower", [10, 10.05, 2, false], { kind: "rate", rate: 1.97 }],
    ["paused with a small drift: rate only", [10, 9.95, 1, true], { kind: "rate", rate: 1 }],
    ["drift of 0.2 s is re-seeked", [10, 9.8, 1, false], { kind: "seek", time: 10, rate: 1 }],
    ["drift past 0.09 s re-seeks while paused too", [10, 10.2, 0.5, true], { kind: "seek", time: 10, rate: 0.5 }],
    ["just under 0.09 s is nudged", [10.085, 10, 1, false], { kind: "rate", rate: 1.03 }],
    ["an unknown original time re-seeks", [4, Number.NaN, 1, false], { kind: "seek", time: 4, rate: 1 }],
    ["the seek stops at the original's end", [12, 5, 1, false, 8], { kind: "seek", time: 8, rate: 1 }],
    ["the seek ignores an unknown original duration", [12, 5, 1, false, Number.NaN], { kind: "seek", time: 12, rate: 1 }],
    ["the chosen rate is held within 0.25..4", [10, 10, 8, false], { kind: "rate", rate: 4 }],
    ["a nudge never leaves 0.25..4", [10, 10.05, 0.25, false], { kind: "rate", rate: 0.25 }],
    ["a non-finite rate counts as 1", [3, 3, Number.NaN, false], { kind: "rate", rate: 1 }],
  ];
  it.each(cases)("%s", (_name, [main, original, rate, paused, duration], expected) => {
    const action = driftCorrection(main, original, rate, paused, duration);
    expect(action.kind).toBe(expected.kind);
    expect(action.rate).toBeCloseTo(expected.rate, 10);
    if (expected.kind === "seek" && action.kind === "seek") expect(action.time).toBeCloseTo(expected.time, 10);
  });
});

describe("formatPlaybackTime", () => {
  const cases: Array<[number, number, string]> = [
    [0, 120, "0:00"],
    [65, 120, "1:05"],
    [65.99, 120, "1:05"],
    [3599.5, 3600, "59:59"],
    [3725, 4000, "62:05"],
    [0.534, 0.9, "0.53 s"],
    [0.9, 0.9, "0.90 s"],
    [0.5, 1, "0:00"],
    [0.5, 0, "0:00"],
    [-1, 120, "0:00"],
    [Number.NaN, 120, "0:00"],
    [Number.POSITIVE_INFINITY, 120, "0:00"],
  ];
  it.each(cases)("%s of %s reads %s", (time, duration, text) => {
    expect(formatPlaybackTime(time, duration)).toBe(text);
  });
});

describe("the speed button", () => {
  it("cycles 1, 1.5, 2, 0.5 and back to 1", () => {
    const seen = [1];
    for (let i = 0; i < 4; i++) seen.push(nextPlaybackRate(seen[seen.length - 1]));
    expect(seen).toEqual([1, 1.5, 2, 0.5, 1]);
  });
  it("recovers from a rate it does not offer", () => {
    expect(nextPlaybackRate(3)).toBe(1);
  });
});

describe("transport values", () => {
  it("takes the shorter known duration", () => {
    expect(playbackDuration(10, 12)).toBe(10);
    expect(playbackDuration(Number.NaN, 12)).toBe(12);
    expect(playbackDuration(Number.POSITIVE_INFINITY, 0)).toBe(0);
    expect(playbackDuration()).toBe(0);
  });
  it("draws the played share within the track", () => {
    expect(playedShare(5, 20)).toBe(25);
    expect(playedShare(30, 20)).toBe(100);
    expect(playedShare(5, 0)).toBe(0);
  });
  it("seeks each element within its own length", () => {
    expect(seekTime(9, 10, 12)).toBe(9);
    expect(seekTime(11, 10, 12)).toBe(10);
    expect(seekTime(9, 10, 8)).toBe(8);
    expect(seekTime(-2, 10, 8)).toBe(0);
    expect(seekTime(5, 10, Number.NaN)).toBe(0);
  });
  it("restarts only within 0.02 s of the end", () => {
    expect(restartsAtEnd(9.99, 10)).toBe(true);
    expect(restartsAtEnd(9.9, 10)).toBe(false);
    expect(restartsAtEnd(0, 0)).toBe(false);
  });
  it("names the failing element", () => {
    expect(loadErrorText(true, "enhanced", 4)).toBe(
      "Enhanced video could not be loaded in this player (media error 4). Retry the comparison or open the saved file.",
    );
    expect(loadErrorText(true, "original", 0)).toMatch(/^Original video .*media error 0\)/);
    expect(loadErrorText(false, "enhanced", 3)).toMatch(/^The video could not/);
  });
});
