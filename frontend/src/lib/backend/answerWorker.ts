// The page's worker: reads each large answer (fetch and parse) and hands the page the value with
// the long texts it already holds left out, so that the page's main thread only receives what is
// new. Answers are read one after another, in the order asked.
import { collectSoon, readAnswer, sha256, textSharer, type ReadRequest, type ReadResult } from "./answerReader";

const sharer = textSharer(typeof crypto !== "undefined" && crypto.subtle ? sha256 : null);
let reading: Promise<void> = Promise.resolve();

self.onmessage = (event: MessageEvent<ReadRequest>) => {
  const request = event.data;
  if ("remember" in request) {
    reading = reading.then(() => sharer.remember(request.remember));
    return;
  }
  const { id, address } = request;
  reading = reading.then(() =>
    readAnswer(address)
      .then(sharer.share)
      .then(
        ({ shared, remembered }) => {
          postMessage({ id, ...shared } satisfies ReadResult);
          collectSoon();
          return remembered;
        },
        (error: unknown) =>
          postMessage({ id, error: error instanceof Error ? error.message : String(error) } satisfies ReadResult),
      ),
  );
};
