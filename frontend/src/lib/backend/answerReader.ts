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

// Once large answers stop arriving, the worker asks for a full collection of its own heap (the
// window exposes `gc`): the fetched texts and their parses are garbage at once, and would
// otherwise stay resident until the script engine collects on its own, which can be many seconds
// later. The page's main thread asks only after answers that brought it many new texts (the
// first snapshot, a large import): their copies on the script heap become garbage once the page
// has handed them to its elements, while a full collection of a heap that holds every preview
// stalls the page for hundreds of milliseconds, too dear for every refresh.
export const collectAfterMs = 2000;
export const collectAfterNewText = 1 << 20;
let collection: ReturnType<typeof setTimeout> | undefined;
export function collectSoon() {
  const gc = (globalThis as { gc?: () => void }).gc;
  if (typeof gc !== "function") return;
  clearTimeout(collection);
  collection = setTimeout(() => gc(), collectAfterMs);
}

// Long texts (a snapshot's previews) mostly come again, unchanged, in the next large answer. The
// worker does not copy such a text to the page again: it sends the answer with its long texts
// taken out, each named by a number, and the text itself only when the page has not been sent it
// with the answer before. Copying every preview to the page at every refresh, and collecting the
// copies, would cost the page's main thread far more than using the ones it holds.
export const longText = 4096;

type Path = (string | number)[];
type Shared = { value: unknown; texts: [Path, number][]; fresh: [number, string][] };

/**
 * What the worker is asked (to read an answer, or to remember the texts the page holds, by number
 * and key), and what it answers.
 */
export type ReadRequest = { id: number; address: string } | { remember: [number, string][] };
export type ReadResult = ({ id: number } & Shared) | { id: number; error: string };

/** A text's fingerprint: its SHA-256, in base64. */
// The texts' bytes are written into one buffer, reused: digest() copies what it is given at the
// call. A new buffer per text would leave the allocator holding as much memory as all the texts
// once they are freed.
let scratch = new Uint8Array(0);
export async function sha256(text: string): Promise<string> {
  // UTF-16 code units become at most three bytes each.
  if (scratch.length < text.length * 3) scratch = new Uint8Array(text.length * 3);
  const { written } = new TextEncoder().encodeInto(text, scratch);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", scratch.subarray(0, written)));
  let binary = "";
  for (const byte of digest) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** The key by which a text is known again: its length and fingerprint. */
export async function textKey(text: string, fingerprint: (text: string) => Promise<string> = sha256) {
  return `${text.length}:${await fingerprint(text)}`;
}

// The keys of many texts, one at a time: the digests' own copies of the texts are then never all
// alive at once.
async function keysOfTexts(texts: string[], fingerprint: (text: string) => Promise<string>) {
  const keys: string[] = [];
  for (const text of texts) keys.push(await textKey(text, fingerprint));
  return keys;
}

// The long texts in `value`, each with where it stands; with `take`, each is replaced by null there.
function takeLongTexts(node: unknown, path: Path, found: [Path, string][], take = true) {
  if (node === null || typeof node !== "object") return;
  const children = node as Record<string | number, unknown>;
  for (const key of Array.isArray(node) ? node.keys() : Object.keys(node)) {
    const child = children[key];
    if (typeof child === "string") {
      if (child.length >= longText) {
        found.push([[...path, key], child]);
        if (take) children[key] = null;
      }
    } else {
      takeLongTexts(child, [...path, key], found, take);
    }
  }
}

/** The long texts of an answer read on the page's main thread, numbered, for the worker. */
export function longTextsOf(value: unknown): [number, string][] {
  const found: [Path, string][] = [];
  takeLongTexts(value, [], found, false);
  return found.map(([, text], index) => [index, text]);
}

/**
 * The worker's half: takes the long texts out of each answer, in the order the answers are read.
 * It remembers the fingerprints of the last answer's texts, not the texts; without a fingerprint
 * (no `crypto.subtle`) every text is sent. Each answer comes with `remembered`, which settles once
 * its texts are remembered; the next answer must wait for it. With nothing sent before (the
 * first answer) every text is new, so the answer goes at once and its texts' fingerprints are
 * taken afterwards. `remember` takes the keys of the texts of an answer the page read itself, as
 * the last answer's.
 */
export function textSharer(fingerprint: ((text: string) => Promise<string>) | null = sha256) {
  let sent = new Map<string, number>();
  let next = 0;
  const keysOf = (found: [Path, string][]) => keysOfTexts(found.map(([, text]) => text), fingerprint!);
  const share = async (value: unknown): Promise<{ shared: Shared; remembered: Promise<void> }> => {
    const found: [Path, string][] = [];
    takeLongTexts(value, [], found);
    const keys = fingerprint && sent.size > 0 ? await keysOf(found) : null;
    const now = new Map<string, number>();
    const texts: [Path, number][] = [];
    const fresh: [number, string][] = [];
    found.forEach(([path, text], index) => {
      const key = keys?.[index];
      let number = key === undefined ? undefined : (now.get(key) ?? sent.get(key));
      if (number === undefined) {
        number = next++;
        fresh.push([number, text]);
      }
      if (key !== undefined) now.set(key, number);
      texts.push([path, number]);
    });
    const remembering =
      keys || !fingerprint
        ? Promise.resolve(now)
        : keysOf(found).then((later) => new Map(later.map((key, index) => [key, texts[index][1]])));
    // Should the fingerprints fail, nothing is remembered and the next answer sends every text.
    const remembered = remembering.then(
      (map) => {
        sent = map;
      },
      () => {
        sent = new Map();
      },
    );
    return { shared: { value, texts, fresh }, remembered };
  };
  const remember = (held: [number, string][]) => {
    for (const [number] of held) next = Math.max(next, number + 1);
    sent = new Map(held.map(([number, key]) => [key, number]));
  };
  return { share, remember };
}

/**
 * The page's half: puts every long text back, from the answer or from those the last answer
 * brought. Throws when a text is neither, which only a reader out of step could cause.
 */
export function textReceiver() {
  let held = new Map<number, string>();
  const receive = ({ value, texts, fresh }: Shared): unknown => {
    const brought = new Map(fresh);
    const now = new Map<number, string>();
    for (const [path, number] of texts) {
      const text = brought.get(number) ?? held.get(number);
      if (text === undefined) throw new Error("a text of the answer is missing");
      let parent = value as Record<string | number, unknown>;
      for (const key of path.slice(0, -1)) parent = parent[key] as Record<string | number, unknown>;
      parent[path[path.length - 1]] = text;
      now.set(number, text);
    }
    held = now;
    return value;
  };
  // The texts of an answer the page read itself, as the worker is told to remember them.
  const hold = (texts: [number, string][]) => {
    held = new Map(texts);
  };
  return { receive, hold };
}

/**
 * Reads answers through a worker made by `start`. The first answer is read on this thread: the
 * page holds nothing yet that the worker could leave out, so every text would be copied over
 * anyway, and the worker, new and cold, reads it at less than half this thread's speed. The
 * worker then starts and is told that answer's texts by key, so the next answer already leaves
 * them out. Should the worker fail to start (or stop), the
 * reads it held are rejected and later ones are made on this thread.
 */
export function workerReader(
  start: () => Worker,
  here: (address: string) => Promise<unknown> = readAnswer,
  fingerprint: ((text: string) => Promise<string>) | null = typeof crypto !== "undefined" && crypto.subtle
    ? sha256
    : null,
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
  // The worker, started once; null when it could not be.
  const started = (): Worker | null => {
    if (worker || failed) return worker;
    try {
      worker = start();
    } catch {
      failed = true;
      return null;
    }
    worker.onmessage = (event: MessageEvent<ReadResult>) => {
      const read = waiting.get(event.data.id);
      waiting.delete(event.data.id);
      if ("error" in event.data) {
        read?.reject(new Error(event.data.error));
        return;
      }
      // Every answer is received, waited for or not: the texts it brought may come again.
      let value: unknown;
      try {
        value = receiver.receive(event.data);
      } catch (error) {
        read?.reject(error as Error);
        stop("the page's reader stopped");
        return;
      }
      read?.resolve(value);
      const brought = event.data.fresh.reduce((sum, [, text]) => sum + text.length, 0);
      if (brought >= collectAfterNewText) collectSoon();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      stop("the page's reader stopped");
    };
    return worker;
  };
  const receiver = textReceiver();
  // Reads wait until the worker has been told what the page holds.
  let told: Promise<void> = Promise.resolve();
  let first = true;
  return (address) => {
    const readHere = () => here(address).finally(collectSoon);
    if (first) {
      first = false;
      // The worker starts now, and is told the keys of the texts the page holds from this answer
      // (the fingerprints are taken off this thread; only the keys are sent over).
      return readHere().then((value) => {
        const reader = started();
        if (reader && fingerprint) {
          const texts = longTextsOf(value);
          told = keysOfTexts(
            texts.map(([, text]) => text),
            fingerprint,
          ).then(
            (keys) => {
              receiver.hold(texts);
              reader.postMessage({
                remember: keys.map((key, index) => [texts[index][0], key]),
              } satisfies ReadRequest);
            },
            () => {},
          );
        }
        return value;
      });
    }
    const reader = started();
    if (!reader) return readHere();
    const id = next++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      told.then(() => reader.postMessage({ id, address } satisfies ReadRequest));
    });
  };
}
