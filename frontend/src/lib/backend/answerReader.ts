// Large answers are read from the address the window gives: fetched as text and parsed. The
// page's worker does both off the main thread; where there is no worker, the page does it itself.

/**
 * A large answer, fetched from the window's own scheme. The webview's fetch() takes only the web's
 * own schemes, so this asks by XMLHttpRequest.
 */
export function fetchText(address: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", address);
    request.onload = () => {
      if (request.status === 200) resolve(request.responseText);
      else reject(new Error(`the window answered ${request.status}`));
    };
    request.onerror = () => reject(new Error("the window did not answer"));
    request.send();
  });
}

/** The answer at `address`, parsed; rejects with the reason it could not be read. */
export async function readAnswer(
  address: string,
  fetch: (address: string) => Promise<string> = fetchText,
): Promise<unknown> {
  return JSON.parse(await fetch(address));
}

// Once large answers stop arriving, the page and its worker each ask for a full collection (the
// window exposes `gc` to both): the worker's fetched text and parse, and the page's copies of the
// unchanged items a snapshot brought, are garbage at once, and would otherwise stay resident
// until the script engine collects on its own, which can be many seconds later.
export const collectAfterMs = 2000;
let collection: ReturnType<typeof setTimeout> | undefined;
export function collectSoon() {
  const gc = (globalThis as { gc?: () => void }).gc;
  if (typeof gc !== "function") return;
  clearTimeout(collection);
  collection = setTimeout(() => gc(), collectAfterMs);
}

/** What the worker is asked, and what it answers. */
export type ReadRequest = { id: number; address: string };
export type ReadResult = { id: number; value: unknown } | { id: number; error: string };

/**
 * Reads answers through a worker made by `start`, started at the first read. Should the worker
 * fail to start (or stop), the reads it held are rejected and later ones are made on this thread.
 */
export function workerReader(
  start: () => Worker,
  here: (address: string) => Promise<unknown> = readAnswer,
): (address: string) => Promise<unknown> {
  let worker: Worker | null = null;
  let failed = false;
  let next = 0;
  const waiting = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  const stop = (reason: string) => {
    failed = true;
    worker?.terminate();
    worker = null;
    for (const read of waiting.values()) read.reject(new Error(reason));
    waiting.clear();
  };
  return (address) => {
    if (failed) return here(address);
    if (!worker) {
      try {
        worker = start();
      } catch {
        failed = true;
        return here(address);
      }
      worker.onmessage = (event: MessageEvent<ReadResult>) => {
        const read = waiting.get(event.data.id);
        if (!read) return;
        waiting.delete(event.data.id);
        if ("error" in event.data) read.reject(new Error(event.data.error));
        else read.resolve(event.data.value);
      };
      worker.onerror = (event) => {
        event.preventDefault();
        stop("the page's reader stopped");
      };
    }
    const id = next++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      worker!.postMessage({ id, address } satisfies ReadRequest);
    });
  };
}
