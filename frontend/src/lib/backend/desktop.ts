import type { Backend, DialogAnswer, DialogOptions, Unlisten } from "./backend";
import { WebChannel, type ChannelObject, type Transport } from "./webchannel";
import { readAnswer, workerReader } from "./answerReader";
import AnswerWorker from "./answerWorker?worker";

type Pending = {
  name: string;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
};

const reason = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Large answers after the first are read by the page's worker, where the page can start one.
const readLargeAnswer =
  typeof Worker === "undefined" ? readAnswer : workerReader(() => new AnswerWorker({ name: "answers" }));

/**
 * The backend of the desktop window. Every invoke gets exactly one answer: the native side
 * replies to each call id once, with the JSON answer or with the error's display text.
 */
export function createDesktopBackend(
  transport: Transport,
  readAnswerAt: (address: string) => Promise<unknown> = readLargeAnswer,
): Backend {
  const pending = new Map<string, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextCall = 0;

  // Replies and events are handled in the order they arrived: while a large answer is being
  // fetched, whatever came after it waits, as it would have waited behind its message.
  let tail: Promise<void> | null = null;
  function inOrder(step: () => void | Promise<void>) {
    const result = tail ? tail.then(step) : step();
    if (!result) return;
    const settled: Promise<void> = result.then(
      () => {},
      () => {},
    );
    tail = settled;
    settled.then(() => {
      if (tail === settled) tail = null;
    });
  }

  // The call is settled here whatever its answer holds: one that cannot be read is rejected, so
  // no caller waits for ever.
  function settle(id: string, ok: boolean, read: () => unknown) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value: unknown;
    try {
      value = read();
    } catch (error) {
      call.reject(`The answer to ${call.name} could not be read: ${reason(error)}`);
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  const bridge: Promise<ChannelObject> = WebChannel.open(transport).then((objects) => {
    const object = objects.get("bridge");
    if (!object) throw new Error("the window published no bridge");
    object.connect("reply", (id, ok, payload) =>
      inOrder(() => settle(id as string, ok as boolean, () => JSON.parse(payload as string))),
    );
    if (object.hasSignal("reply_at")) {
      object.connect("reply_at", (id, ok, address) =>
        // An answer is taken once: one to a call of someone else's is left to its caller.
        inOrder(() =>
          !pending.has(id as string) ? undefined :
          readAnswerAt(address as string).then(
            (value) => settle(id as string, ok as boolean, () => value),
            (error) =>
              settle(id as string, ok as boolean, () => {
                throw error;
              }),
          ),
        ),
      );
    }
    object.connect("event", (name, payload) =>
      inOrder(() => {
        let value: unknown;
        try {
          value = JSON.parse(payload as string);
        } catch {
          console.error(`Could not read the payload of the event ${String(name)}`);
          return;
        }
        for (const handler of listeners.get(name as string) ?? []) handler(value);
      }),
    );
    return object;
  });

  // Every method that answers does so through the reply signal, keyed by the call's id.
  function call<T>(label: string, method: string, args: unknown[]): Promise<T> {
    const id = String(nextCall++);
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { name: label, resolve: resolve as (value: unknown) => void, reject });
      bridge
        .then((object) => object.call(method, [id, ...args]))
        .catch((error) => {
          pending.delete(id);
          reject(reason(error));
        });
    });
  }

  function fire(method: string) {
    bridge.then((object) => object.call(method, [])).catch(() => {});
  }

  return {
    invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      return call<T>(name, "invoke", [name, JSON.stringify(args)]);
    },
    dialog(options: DialogOptions): Promise<DialogAnswer> {
      return call<DialogAnswer>("the file dialog", "dialog", [JSON.stringify(options)]);
    },
    joinPath(parts: string[]): Promise<string> {
      return call<string>("join_path", "join_path", [JSON.stringify(parts)]);
    },
    startDragging: () => fire("start_dragging"),
    toggleMaximize: () => fire("toggle_maximize"),
    listen<T>(event: string, handler: (payload: T) => void): Unlisten {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = handler as (payload: unknown) => void;
      set.add(entry);
      return () => set!.delete(entry);
    },
  };
}
