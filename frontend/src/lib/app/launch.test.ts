import { describe, expect, it } from "vitest";
import { FakeBackend } from "../backend/fake";
import { LaunchState, type LaunchIntent } from "./launch.svelte";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("launch requests", () => {
  it("takes queued requests at start and on each event, oldest first, until none are left", async () => {
    const queue: LaunchIntent[][] = [
      [{ files: ["/a.png"], preset: null, recipe: null, auto_start: false }],
      [{ files: [], preset: "best", recipe: null, auto_start: true }],
    ];
    const backend = new FakeBackend({ take_launch_intents: () => queue.shift() ?? [] });
    const launch = new LaunchState(backend);
    launch.start();
    await settle();
    expect(launch.received.map((i) => i.files)).toEqual([["/a.png"], []]);

    queue.push([{ files: ["/c.png"], preset: null, recipe: "Night", auto_start: false }]);
    backend.emit("launch-intent-available");
    await settle();
    expect(launch.received.map((i) => i.recipe)).toEqual([null, null, "Night"]);
    // Each round ends with one empty answer.
    expect(backend.calls.filter((c) => c.name === "take_launch_intents").length).toBe(5);
  });
});
