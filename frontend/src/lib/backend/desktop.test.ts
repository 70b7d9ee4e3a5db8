import { describe, expect, it, vi } from "vitest";
import { type ReadRequest, collectAfterMs, collectAfterNewText, collectSoon, longText, longTextsOf, textKey, readAnswer, textReceiver, textSharer, workerReader } from "./answerReader";
import { createDesktopBackend } from "./desktop";
import type { Transport } from "./webchannel";

// Plays the native side of the web channel: one object "bridge" whose invoke answers through
// the reply signal, in whatever order the test chooses.
class NativeSide implements Transport {
  onmessage: ((message: { data: unknown }) => void) | null = null;
  // With `fetched`, the bridge also has the signal that hands large answers over by address.
  constructor(private fetched = false) {}
  received: Record<string, unknown>[] = [];
  connected = new Set<number>();
  calls: { id: string; name: string; args: unknown }[] = [];

  send(data: string) {
    const message = JSON.parse(data);
    this.received.push(message);
    if (message.type === 3) {
      this.deliver({
        type: 10,
        id: message.id,
        data: {
          bridge: {
            methods: [["deleteLater", 4], ["invoke", 5]],
            signals: [
              ["destroyed", 0],
              ["reply", 6],
              ["event", 7],
              ...(this.fetched ? [["reply_at", 8]] : []),
            ],
            properties: [],
            enums: {},
          },
        },
      });
    } else if (message.type === 7) {
      this.connected.add(message.signal);
    } else if (message.type === 6 && message.method === 5) {
      const [id, name, args] = message.args;
      this.calls.push({ id, name, args: JSON.parse(args) });
    }
  }

  reply(id: string, ok: boolean, payload: unknown) {
    this.rawReply(id, ok, JSON.stringify(payload));
  }

  rawReply(id: string, ok: boolean, payload: string) {
    this.deliver({ type: 1, object: "bridge", signal: 6, args: [id, ok, payload] });
  }

  replyAt(id: string, ok: boolean, address: string) {
    this.deliver({ type: 1, object: "bridge", signal: 8, args: [id, ok, address] });
  }

  event(name: string, payload: unknown) {
    this.deliver({ type: 1, object: "bridge", signal: 7, args: [name, JSON.stringify(payload)] });
  }

  private deliver(message: unknown) {
    // Answers arrive asynchronously, as they do from the real transport.
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify(message) }));
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("desktop backend", () => {
  it("answers each call by its id, in any order, and rejects with the error text", async () => {
    const native = new NativeSide();
    const backend = createDesktopBackend(native);
    const first = backend.invoke("get_app_version");
    const second = backend.invoke("save_recipe", { recipe: { name: "x" } });
    await settle();

    expect(native.connected).toEqual(new Set([6, 7]));
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ["get_app_version", {}],
      ["save_recipe", { recipe: { name: "x" } }],
    ]);
    native.reply(native.calls[1].id, false, "An update is being installed");
    native.reply(native.calls[0].id, true, "9.9.9-test");
    await expect(first).resolves.toBe("9.9.9-test");
    await expect(second).rejects.toBe("An update is being installed");
  });

  it("ignores replies to unknown or already answered calls", async () => {
    const native = new NativeSide();
    const backend = createDesktopBackend(native);
    const call = backend.invoke("get_app_version");
    await settle();
    native.reply("999", true, "stray");
    native.reply(native.calls[0].id, true, "first");
    native.reply(native.calls[0].id, true, "second");
    await expect(call).resolves.toBe("first");
  });

  it("settles a call whose answer cannot be read exactly once, with an error naming it", async () => {
    const native = new NativeSide();
    const backend = createDesktopBackend(native);
    const outcomes: string[][] = [[], [], []];
    const calls = ["get_app_version", "list_jobs", "get_snapshot"].map((name, i) =>
      backend.invoke(name).then(
        (value) => outcomes[i].push(`resolved ${JSON.stringify(value)}`),
        (reason: unknown) => outcomes[i].push(`rejected ${String(reason)}`),
      ),
    );
    await settle();
    const [bad, badError, good] = native.calls.map((c) => c.id);
    native.rawReply(bad, true, "{not json");
    native.rawReply(badError, false, "");
    native.reply(good, true, { ok: 1 });
    // A later, readable answer to a call already settled changes nothing.
    native.reply(bad, true, "late");
    await settle();
    await Promise.all(calls);
    await settle();

    expect(outcomes[0]).toHaveLength(1);
    expect(outcomes[0][0]).toMatch(/^rejected The answer to get_app_version could not be read: /);
    expect(outcomes[1]).toHaveLength(1);
    expect(outcomes[1][0]).toMatch(/^rejected The answer to list_jobs could not be read: /);
    expect(outcomes[2]).toEqual(['resolved {"ok":1}']);
  });

  it("delivers events to current listeners only", async () => {
    const native = new NativeSide();
    const backend = createDesktopBackend(native);
    const seen: unknown[] = [];
    const stop = backend.listen("state-changed", (payload) => seen.push(payload));
    backend.listen("worker-message", (payload) => seen.push(payload));
    await settle();
    native.event("state-changed", null);
    native.event("worker-message", { type: "job_started", data: {} });
    await settle();
    stop();
    native.event("state-changed", null);
    await settle();
    expect(seen).toEqual([null, { type: "job_started", data: {} }]);
  });

  it("tells the native side it is idle after a property update", async () => {
    const native = new NativeSide();
    createDesktopBackend(native);
    await settle();
    const before = native.received.filter((m) => m.type === 4).length;
    native["deliver"]({ type: 2, data: [] });
    await settle();
    expect(native.received.filter((m) => m.type === 4).length).toBe(before + 1);
  });

  describe("large answers fetched by address", () => {
    // Fetches that stay open until the test settles them.
    function fetcher() {
      const open = new Map<string, { resolve: (text: string) => void; reject: (e: Error) => void }>();
      const fetch = (address: string) =>
        new Promise<string>((resolve, reject) => open.set(address, { resolve, reject }));
      return { open, fetch };
    }

    it("reads the fetched text and keeps later replies and events behind it", async () => {
      const native = new NativeSide(true);
      const { open, fetch } = fetcher();
      const backend = createDesktopBackend(native, (address) => readAnswer(address, fetch));
      const order: string[] = [];
      backend.listen("state-changed", (n) => order.push(`event ${String(n)}`));
      const snapshot = backend.invoke("get_snapshot").then((v) => order.push(`snapshot ${JSON.stringify(v)}`));
      const version = backend.invoke("get_app_version").then((v) => order.push(`version ${String(v)}`));
      await settle();
      expect(native.connected).toEqual(new Set([6, 7, 8]));

      native.replyAt(native.calls[0].id, true, "ipc://localhost/answer/a");
      native.event("state-changed", 1);
      native.reply(native.calls[1].id, true, "9.9.9-test");
      await settle();
      expect([...open.keys()]).toEqual(["ipc://localhost/answer/a"]);
      expect(order).toEqual([]);

      open.get("ipc://localhost/answer/a")!.resolve('{"media":[]}');
      await Promise.all([snapshot, version]);
      await settle();
      expect(order).toEqual(['snapshot {"media":[]}', "event 1", "version 9.9.9-test"]);
    });

    it.each([
      ["a fetch that fails", false, null, /^The answer to get_snapshot could not be read: gone$/],
      ["fetched text that is not JSON", true, "{cut", /^The answer to get_snapshot could not be read: /],
      ["an error answer", false, '"Store is busy"', /^Store is busy$/],
    ])("settles the call once on %s, and what follows still arrives", async (_, ok, text, expected) => {
      const native = new NativeSide(true);
      const { open, fetch } = fetcher();
      const backend = createDesktopBackend(native, (address) => readAnswer(address, fetch));
      const snapshot = backend.invoke("get_snapshot");
      const after = backend.invoke("get_app_version");
      await settle();
      native.replyAt(native.calls[0].id, ok, "ipc://localhost/answer/b");
      native.reply(native.calls[1].id, true, "later");
      await settle();
      const pending = open.get("ipc://localhost/answer/b")!;
      if (text === null) pending.reject(new Error("gone"));
      else pending.resolve(text);
      await expect(snapshot).rejects.toMatch(expected);
      await expect(after).resolves.toBe("later");
    });

    it("collects garbage once, a while after the last large answer", async () => {
      const gc = vi.fn();
      vi.stubGlobal("gc", gc);
      vi.useFakeTimers();
      try {
        collectSoon();
        await vi.advanceTimersByTimeAsync(collectAfterMs / 2);
        collectSoon();
        await vi.advanceTimersByTimeAsync(collectAfterMs - 1);
        expect(gc).not.toHaveBeenCalled();
        await vi.advanceTimersByTimeAsync(1);
        expect(gc).toHaveBeenCalledTimes(1);
      } finally {
        vi.useRealTimers();
        vi.unstubAllGlobals();
      }
    });

    it.each([
      ["many new texts", collectAfterNewText, 1],
      ["few new texts", collectAfterNewText - 1, 0],
    ])("the page collects after an answer that brought %s", async (_, length, collections) => {
      const gc = vi.fn();
      vi.stubGlobal("gc", gc);
      vi.useFakeTimers();
      try {
        const worker = { onmessage: null, onerror: null, postMessage() {}, terminate() {} } as unknown as Worker;
        const read = workerReader(() => worker, async () => "first");
        await read("ipc://localhost/answer/first");
        await vi.advanceTimersByTimeAsync(collectAfterMs);
        gc.mockClear();
        const answer = read("ipc://localhost/answer/a");
        const half = "x".repeat(Math.ceil(length / 2));
        const fresh = [[0, half], [1, "x".repeat(length - half.length)]];
        worker.onmessage!({ data: { id: 0, value: [null, null], texts: [[[0], 0], [[1], 1]], fresh } } as MessageEvent);
        await expect(answer).resolves.toHaveLength(2);
        await vi.advanceTimersByTimeAsync(collectAfterMs);
        expect(gc).toHaveBeenCalledTimes(collections);
      } finally {
        vi.useRealTimers();
        vi.unstubAllGlobals();
      }
    });
  });
});

describe("the worker that reads large answers", () => {
  class FakeWorker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { preventDefault(): void }) => void) | null = null;
    posted: ReadRequest[] = [];
    terminated = false;
    postMessage(message: ReadRequest) {
      this.posted.push(message);
    }
    // The reads asked of it, without the texts it was told to remember.
    get reads() {
      return this.posted.filter((request) => "address" in request) as { id: number; address: string }[];
    }
    terminate() {
      this.terminated = true;
    }
  }
  const here = async (address: string) => `read here: ${address}`;

  it("hands every read to one worker and settles each by its id", async () => {
    const workers: FakeWorker[] = [];
    const read = workerReader(() => {
      workers.push(new FakeWorker());
      return workers[workers.length - 1] as unknown as Worker;
    }, here);
    // The first is read here, and the worker started for the next, told what the page holds.
    await expect(read("ipc://localhost/answer/0")).resolves.toBe("read here: ipc://localhost/answer/0");
    expect(workers).toHaveLength(1);
    await settle();
    expect(workers[0].posted).toEqual([{ remember: [] }]);
    const first = read("ipc://localhost/answer/a");
    const second = read("ipc://localhost/answer/b");
    await settle();
    expect(workers).toHaveLength(1);
    const [a, b] = workers[0].reads;
    expect([a.address, b.address]).toEqual(["ipc://localhost/answer/a", "ipc://localhost/answer/b"]);
    workers[0].onmessage!({ data: { id: b.id, error: "Unexpected end of JSON input" } });
    workers[0].onmessage!({ data: { id: a.id, value: { media: [null] }, texts: [[["media", 0], 7]], fresh: [[7, "x"]] } });
    // An id read already, or never asked, changes nothing.
    workers[0].onmessage!({ data: { id: a.id, value: "again", texts: [], fresh: [] } });
    await expect(first).resolves.toEqual({ media: ["x"] });
    await expect(second).rejects.toThrow("Unexpected end of JSON input");
  });

  it.each([
    ["cannot start", "throws", /^$/],
    ["stops", "stops", /^the page's reader stopped$/],
    ["names a text it never sent", "out of step", /^a text of the answer is missing$/],
  ])("reads on this thread when the worker %s", async (_, fault, expected) => {
    const worker = new FakeWorker();
    let starts = 0;
    const read = workerReader(() => {
      starts++;
      if (fault === "throws") throw new Error("refused");
      return worker as unknown as Worker;
    }, here);
    await read("ipc://localhost/answer/0");
    const held = read("ipc://localhost/answer/a");
    await settle();
    if (fault === "stops") worker.onerror!({ preventDefault() {} });
    if (fault === "out of step") {
      worker.onmessage!({ data: { id: worker.reads[0].id, value: [null], texts: [[[0], 3]], fresh: [] } });
    }
    if (fault !== "throws") {
      await expect(held).rejects.toThrow(expected);
      expect(worker.terminated).toBe(true);
    } else {
      await expect(held).resolves.toBe("read here: ipc://localhost/answer/a");
    }
    await expect(read("ipc://localhost/answer/b")).resolves.toBe("read here: ipc://localhost/answer/b");
    expect(starts).toBe(1);
  });
});

describe("long texts shared between answers", () => {
  const long = (letter: string) => letter.repeat(longText);
  const [a, b, c, a2] = [long("a"), long("b"), long("c"), long("a") + "2"];

  it("sends each long text once while it stays, and the page gets every answer whole", async () => {
    const { share } = textSharer();
    const { receive } = textReceiver();
    // Each answer, and the texts that must travel with it (only the last answer's are held).
    const steps: [unknown, string[]][] = [
      [{ media: [{ id: 1, preview: a }, { id: 2, preview: b }], note: "short stays" }, [a, b]],
      [{ media: [{ id: 2, preview: b }, { id: 3, preview: c }, { id: 1, preview: a2 }] }, [c, a2]],
      [{ media: [{ id: 3, preview: c }, { id: 4, preview: c }], also: [[c]] }, []],
      [{ media: [{ id: 5, preview: b }] }, [b]],
      [[a, { deep: { deeper: a } }], [a]],
    ];
    for (const [answer, travelling] of steps) {
      // Through structured clones, as between the worker and the page.
      const { shared: sent, remembered } = await share(structuredClone(answer));
      await remembered;
      const shared = structuredClone(sent);
      expect(shared.fresh.map(([, text]) => text)).toEqual(travelling);
      expect(receive(shared)).toEqual(answer);
    }
  });

  it("sends every long text when there are no fingerprints", async () => {
    const { share } = textSharer(null);
    await (await share({ p: a })).remembered;
    expect((await share({ p: a })).shared.fresh).toHaveLength(1);
  });

  it("sends the first answer before taking its fingerprints", async () => {
    let open = () => {};
    const gate = new Promise<void>((resolve) => (open = resolve));
    const { share } = textSharer(async (text) => {
      await gate;
      return text;
    });
    const first = await share({ p: a });
    expect(first.shared.fresh).toEqual([[0, a]]);
    open();
    await first.remembered;
    expect((await share({ p: a })).shared.fresh).toEqual([]);
  });

  it("leaves out the texts of an answer the page read itself", async () => {
    const sharer = textSharer();
    const receiver = textReceiver();
    const held = longTextsOf({ media: [{ preview: a }, { preview: b, name: "short" }] });
    expect(held).toEqual([[0, a], [1, b]]);
    receiver.hold(held);
    sharer.remember(await Promise.all(held.map(async ([number, text]) => [number, await textKey(text)] as [number, string])));
    const answer = { media: [{ preview: b }, { preview: c }] };
    const { shared } = await sharer.share(structuredClone(answer));
    expect(shared.fresh).toEqual([[2, c]]);
    expect(receiver.receive(structuredClone(shared))).toEqual(answer);
  });

  it("sends every text again after its fingerprints failed", async () => {
    const { share } = textSharer(async () => {
      throw new Error("no digest");
    });
    await (await share({ p: a })).remembered;
    expect((await share({ p: a })).shared.fresh).toHaveLength(1);
  });

  it("fails on a text the page was never sent", async () => {
    const { share } = textSharer();
    await (await share({ p: a })).remembered;
    const { shared: second } = await share({ p: a });
    expect(second.fresh).toEqual([]);
    expect(() => textReceiver().receive(second)).toThrow("a text of the answer is missing");
  });
});
