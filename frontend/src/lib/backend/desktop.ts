import type { Backend, Unlisten } from "./backend";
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
      const value = JSON.parse(payload as string);
      for (const handler of listeners.get(name as string) ?? []) handler(value);
    });
    return object;
  });

  return {
    invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = String(nextCall++);
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { name, resolve: resolve as (value: unknown) => void, reject });
        bridge
          .then((object) => object.call("invoke", [id, name, JSON.stringify(args)]))
          .catch((error) => {
            pending.delete(id);
            reject(String(error instanceof Error ? error.message : error));
          });
      });
    },
    listen<T>(event: string, handler: (payload: T) => void): Unlisten {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = handler as (payload: unknown) => void;
      set.add(entry);
      return () => set!.delete(entry);
    },
  };
}
