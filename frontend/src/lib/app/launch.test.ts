import { describe, expect, it } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { LaunchState, type LaunchIntent } from "./launch.svelte";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("launch requests", () => {
  it("takes queued requests on each drain, oldest first, until none are left", async () => {
    const queue: LaunchIntent[][] = [
      [{ files: ["/a.png"], preset: null, recipe: null, auto_start: false }],
      [{ files: [], preset: "best", recipe: null, auto_start: true }],
    ];
    const backend = new FakeBackend({ take_launch_intents: () => queue.shift() ?? [] });
    const launch = new LaunchState(createDesktopApi(() => backend));
    await launch.drain();
    expect(launch.received.map((i) => i.files)).toEqual([["/a.png"], []]);

    queue.push([{ files: ["/c.png"], preset: null, recipe: "Night", auto_start: false }]);
    // A second request while a drain runs asks for one more round instead of a second drain.
    const first = launch.drain();
    void launch.drain();
    await first;
    await settle();
    expect(launch.received.map((i) => i.recipe)).toEqual([null, null, "Night"]);
    expect(backend.calls.filter((c) => c.name === "take_launch_intents").length).toBe(6);
  });
});
