import type { Backend, DialogAnswer, DialogOptions, Unlisten } from "./backend";

type Handler = (args: Record<string, unknown>) => unknown;

/** An in-memory backend for tests: commands answer from a table, events are sent by hand. */
export class FakeBackend implements Backend {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly dialogs: DialogOptions[] = [];
  /** The answers of the next dialogs, oldest first; an Error rejects. */
  dialogAnswers: (DialogAnswer | Error)[] = [];
  windowCalls: string[] = [];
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

  async dialog(options: DialogOptions): Promise<DialogAnswer> {
    this.dialogs.push(options);
    const answer = this.dialogAnswers.shift() ?? null;
    if (answer instanceof Error) throw answer.message;
    return answer;
  }

  async joinPath(parts: string[]): Promise<string> {
    return parts.join("/");
  }

  startDragging() {
    this.windowCalls.push("start_dragging");
  }

  toggleMaximize() {
    this.windowCalls.push("toggle_maximize");
  }

  emit(event: string, payload: unknown = null) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}
