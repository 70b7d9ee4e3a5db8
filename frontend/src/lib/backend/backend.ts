// The page's one door to the native side. Every service takes a Backend, so tests can hand in
// the in-memory double instead of the desktop bridge.
export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  kind: "open" | "save";
  multiple: boolean;
  directory: boolean;
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

/** What a file dialog answers: nothing (cancelled), one path or several. */
export type DialogAnswer = null | string | string[];

export interface Backend {
  /** Calls a named command; resolves with its JSON answer or rejects with the error's text. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a named event from the native side. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  /** Shows a native file dialog; rejects with the error's text when it cannot be shown. */
  dialog(options: DialogOptions): Promise<DialogAnswer>;
  /** Joins path parts with the platform's separator. */
  joinPath(parts: string[]): Promise<string>;
  /** Window moves and maximise toggles for the page's drag regions. */
  startDragging(): void;
  toggleMaximize(): void;
}
