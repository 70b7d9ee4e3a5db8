import { describe, expect, it } from "vitest";
import { createDesktopApi } from "./api";
import { FakeBackend } from "./fake";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("settings saves", () => {
  it("are sent one at a time in call order, a refused one not holding back the next", async () => {
    const answers: { settings: unknown; answer: (refusal?: string) => void }[] = [];
    const backend = new FakeBackend({
      save_settings: (args) =>
        new Promise((resolve, reject) =>
          answers.push({ settings: args.settings, answer: (refusal) => (refusal ? reject(refusal) : resolve(null)) }),
        ),
    });
    const api = createDesktopApi(() => backend);
    const first = api.saveSettings({ output_scale: 4 });
    const second = api.saveSettings({ output_scale: 2 });
    const third = api.saveSettings({ output_scale: 3 });
    await settle();
    expect(answers.map((a) => a.settings)).toEqual([{ output_scale: 4 }]);

    answers[0].answer("Finish or cancel the current queue before changing settings.");
    await expect(first).rejects.toBe("Finish or cancel the current queue before changing settings.");
    await settle();
    expect(answers.map((a) => a.settings)).toEqual([{ output_scale: 4 }, { output_scale: 2 }]);
    answers[1].answer();
    await second;
    await settle();
    answers[2].answer();
    await third;
    expect(answers.map((a) => a.settings)).toEqual([{ output_scale: 4 }, { output_scale: 2 }, { output_scale: 3 }]);
  });
});
