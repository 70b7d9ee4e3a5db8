import type { Backend, DialogAnswer, DialogOptions, Unlisten } from "./backend";
import { WebChannel, type ChannelObject, type Transport } from "./webchannel";

type Pending = {
  name: string;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
};

/**
 * The backend of the desktop window. Every invoke gets exactly one answer: the native side
 * replies to each call id once, with the JSON answer or with the error's display text.
 */
export function createDesktopBackend(transport: Transport): Backend {
  const pending = new Map<string, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextCall = 0;

  const bridge: Promise<ChannelObject> = WebChannel.open(transport).then((objects) => {
    const object = objects.get("bridge");
    if (!object) throw new Error("the window published no bridge");
    object.connect("reply", (id, ok, payload) => {
      const call = pending.get(id as string);
      if (!call) return;
      pending.delete(id as string);
      // The call is settled here whatever the payload holds: one that cannot be parsed is
      // rejected, so no caller waits for ever.
      let value: unknown;
      try {
        value = JSON.parse(payload as string);
      } catch (error) {
        const reason = error instanceof Error ? error.message : String(error);
        call.reject(`The answer to ${call.name} could not be read: ${reason}`);
        return;
      }
      if (ok) call.resolve(value);
      else call.reject(value);
    });
    object.connect("event", (name, payload) => {
      let value: unknown;
      try {
        value = JSON.parse(payload as string);
      } catch {
        console.error(`Could not read the payload of the event ${String(name)}`);
        return;
      }
      for (const handler of listeners.get(name as string) ?? []) handler(value);
    });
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
          reject(String(error instanceof Error ? error.message : error));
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
