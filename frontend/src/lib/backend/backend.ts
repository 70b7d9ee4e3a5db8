// The page's one door to the native side. Every service takes a Backend, so tests can hand in
// the in-memory double instead of the desktop bridge.
export type Unlisten = () => void;

export interface Backend {
  /** Calls a named command; resolves with its JSON answer or rejects with the error's text. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a named event from the native side. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
}
