import { describe, expect, it } from "vitest";
import { previewSnapshot } from "./preview";

describe("previewSnapshot", () => {
  it("carries the version file's text as a bare version", () => {
    expect(previewSnapshot().app_version).toMatch(/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/);
  });
});
