// Imported first by main.ts, so the mark tells when the page's own code began to run (the
// window benchmark reads it over the debugging protocol).
performance.mark("first-script");
