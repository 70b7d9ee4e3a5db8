// The page's worker: reads each large answer (fetch and parse) and hands the page the value with
// the long texts it already holds left out, so that the page's main thread only receives what is
// new. Answers are read one after another, in the order asked.
import { collectSoon, readAnswer, sha256, textSharer, type ReadRequest, type ReadResult } from "./answerReader";

const share = textSharer(typeof crypto !== "undefined" && crypto.subtle ? sha256 : null);
let reading: Promise<void> = Promise.resolve();

self.onmessage = (event: MessageEvent<ReadRequest>) => {
  const { id, address } = event.data;
  reading = reading.then(() =>
    readAnswer(address)
      .then(share)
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
