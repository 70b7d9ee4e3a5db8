// The page's worker: reads a large answer (fetch and parse) so that the page's main thread only
// receives the finished value.
import { collectSoon, readAnswer, type ReadRequest, type ReadResult } from "./answerReader";

self.onmessage = (event: MessageEvent<ReadRequest>) => {
  const { id, address } = event.data;
  readAnswer(address).then(
    (value) => {
      postMessage({ id, value } satisfies ReadResult);
      collectSoon();
    },
    (error: unknown) =>
      postMessage({ id, error: error instanceof Error ? error.message : String(error) } satisfies ReadResult),
  );
};
