import type { Backend, Unlisten } from "./backend";

type Handler = (args: Record<string, unknown>) => unknown;

/** An in-memory backend for tests: commands answer from a table, events are sent by hand. */
export class FakeBackend implements Backend {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private commands: Record<string, Handler> = {}) {}

  async invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ name, args });
    const command = this.commands[name];
    if (!command) throw `Command ${name} not found`;
    return (await command(args)) as T;
  }

  listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = handler as (payload: unknown) => void;
    set.add(entry);
    return () => set!.delete(entry);
  }

  emit(event: string, payload: unknown = null) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }
}
