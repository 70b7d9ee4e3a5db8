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

describe("a start behind a settings save", () => {
  for (const [name, start] of [
    ["start_jobs", (api: ReturnType<typeof createDesktopApi>) => api.startJobs({})],
    ["start_edit", (api: ReturnType<typeof createDesktopApi>) => api.startEdit({})],
  ] as const) {
    for (const refused of [false, true]) {
      it(`${name} is sent only once the save before it was ${refused ? "refused" : "stored"}`, async () => {
        const sent: string[] = [];
        let answerSave: (refusal?: string) => void = () => {};
        const backend = new FakeBackend({
          save_settings: () => {
            sent.push("save_settings");
            return new Promise((resolve, reject) => (answerSave = (refusal) => (refusal ? reject(refusal) : resolve(null))));
          },
          [name]: () => {
            sent.push(name);
            return null;
          },
        });
        const api = createDesktopApi(() => backend);
        const save = api.saveSettings({ output_scale: 2 }).catch(() => {});
        const started = start(api);
        await settle();
        expect(sent).toEqual(["save_settings"]);
        answerSave(refused ? "the settings file is read-only" : undefined);
        await save;
        await started;
        expect(sent).toEqual(["save_settings", name]);
      });
    }
  }
});
