import { describe, expect, it } from "vitest";
import { createDesktopApi } from "../backend/api";
import { FakeBackend } from "../backend/fake";
import { previewSnapshot } from "../backend/preview";
import type { AppSnapshot } from "../records/records";
import { ShellState } from "../shell/shell.svelte";
import { DiagnosticsState, PERFORMANCE_MESSAGE, type Clipboard } from "./diagnostics.svelte";

function snapshot(change: (s: AppSnapshot) => void = () => {}): AppSnapshot {
  const s = previewSnapshot();
  s.runtime.worker = "ready";
  s.capabilities.devices = [
    { ...s.capabilities.devices[0], name: "CPU" },
    { ...s.capabilities.devices[0], id: "cuda:0", type: "cuda", name: "RTX" },
  ];
  change(s);
  return s;
}

const installed = (s: AppSnapshot) => {
  s.catalog.models.find((m) => m.model_id === "span_photo_x4")!.installed = true;
};

function setup(
  commands: ConstructorParameters<typeof FakeBackend>[0] = {},
  current: AppSnapshot = snapshot(),
  clipboard: Clipboard | undefined = { writeText: async () => {} },
) {
  const backend = new FakeBackend({ get_snapshot: () => current, ...commands });
  const shell = new ShellState(createDesktopApi(() => backend));
  shell.snapshot = current;
  const cancels: string[] = [];
  const diagnostics = new DiagnosticsState(shell, async () => void cancels.push("cancel"), () => clipboard);
  const names = () => backend.calls.map((c) => c.name);
  return { backend, shell, diagnostics, names, cancels };
}

describe("opening the dialogs", () => {
  it("chooses the first accelerator once and keeps a later choice", () => {
    const { shell, diagnostics } = setup();
    diagnostics.openPerformance();
    expect(diagnostics.benchmarkDevice).toBe("cuda:0");
    expect(shell.panel).toEqual({ title: "Performance & Diagnostics", message: PERFORMANCE_MESSAGE, kind: "performance" });
    diagnostics.benchmarkDevice = "cpu";
    shell.closePanel();
    diagnostics.openPerformance();
    expect(diagnostics.benchmarkDevice).toBe("cpu");
  });

  it("shows the integration status, and a refusal reaches the caller", async () => {
    const status = { platform: "linux", installed: false, summary: "Optional file-manager actions are not installed.", command_name: "brivane-next" };
    const { shell, diagnostics } = setup({ integration_status: () => status });
    await diagnostics.openIntegrations();
    expect(shell.panel).toEqual({ title: "System Integrations", message: status.summary, kind: "integrations" });
    expect(shell.integrationStatus).toEqual(status);
    shell.closePanel();
    expect(shell.integrationStatus).toBeNull();
    await expect(setup().diagnostics.openIntegrations()).rejects.toBe("Command integration_status not found");
  });

  it("switches the integrations with the answered status, and keeps it when refused", async () => {
    const on = { platform: "linux", installed: true, summary: "installed summary", command_name: "brivane-next" };
    const { shell, diagnostics, names } = setup({
      integration_status: () => ({ ...on, installed: false, summary: "not installed" }),
      install_integrations: () => on,
      uninstall_integrations: () => Promise.reject("I/O error: permission denied"),
    });
    await diagnostics.openIntegrations();
    await diagnostics.toggleIntegrations();
    expect(shell.panel.message).toBe("installed summary");
    await diagnostics.toggleIntegrations();
    expect(names()).toEqual(["integration_status", "install_integrations", "uninstall_integrations"]);
    expect(shell.panel.message).toBe("I/O error: permission denied");
    expect(shell.integrationStatus).toEqual(on);
  });

  it("a message opens over the open dialog and leaves it open when it closes", async () => {
    const { shell, diagnostics } = setup();
    diagnostics.openPerformance();
    shell.showModal("Could not open requested media", "unsupported media file type");
    expect(shell.modal).toMatchObject({ title: "Could not open requested media", kind: "message" });
    expect(shell.panel.title).toBe("Performance & Diagnostics");
    shell.closeModal();
    expect(shell.panel).toEqual({ title: "Performance & Diagnostics", message: PERFORMANCE_MESSAGE, kind: "performance" });
  });
});

describe("running the benchmark", () => {
  it("downloads a missing model, then starts on the chosen device without a second press", async () => {
    const { diagnostics, backend, names } = setup({ download_model: () => null, start_benchmark: () => null });
    diagnostics.benchmarkDevice = "cuda:0";
    await diagnostics.pressMain();
    expect(names()).toEqual(["download_model", "start_benchmark", "get_snapshot"]);
    expect(backend.calls[0].args).toEqual({ modelId: "span_photo_x4", acceptedTerms: false });
    expect(backend.calls[1].args).toEqual({ input: { device: "cuda:0" } });
    expect(diagnostics.phase).toBe("idle");
    expect(diagnostics.runError).toBe("");
  });

  it.each([
    ["a cancelled download", { download_model: () => Promise.reject("download cancelled") }, snapshot(), "download cancelled"],
    [
      "a refused start",
      { start_benchmark: () => Promise.reject("wait for the inference worker to become ready") },
      snapshot(installed),
      "wait for the inference worker to become ready",
    ],
    // Until the back end has the command, the window refuses it.
    ["a start the window does not know", {}, snapshot(installed), "Command start_benchmark not found"],
  ])("%s shows why and returns to idle", async (_name, commands, current, text) => {
    const { diagnostics, names } = setup(commands, current);
    await diagnostics.runBenchmark();
    expect(diagnostics.runError).toBe(`Benchmark could not start: ${text}`);
    expect(diagnostics.phase).toBe("idle");
    expect(names()).not.toContain("get_snapshot");
  });

  it("does nothing while blocked or already under way", async () => {
    const blocked = setup({}, snapshot((s) => (s.runtime.worker = "starting")));
    await blocked.diagnostics.runBenchmark();
    expect(blocked.names()).toEqual([]);

    let release: () => void = () => {};
    const busy = setup({ start_benchmark: () => new Promise<null>((resolve) => (release = () => resolve(null))) }, snapshot(installed));
    const first = busy.diagnostics.runBenchmark();
    expect(busy.diagnostics.phase).toBe("starting");
    await busy.diagnostics.runBenchmark();
    release();
    await first;
    expect(busy.names().filter((n) => n === "start_benchmark")).toHaveLength(1);
  });

  it("during a run the main button cancels the queue, once", async () => {
    const running = snapshot((s) => (s.runtime.active_job_id = "benchmark-1"));
    const { diagnostics, shell, cancels, names } = setup({}, running);
    await diagnostics.pressMain();
    shell.localCancel = true;
    await diagnostics.pressMain();
    expect(cancels).toEqual(["cancel"]);
    expect(names()).toEqual([]);
  });
});

describe("copying and exporting", () => {
  const withResult = snapshot((s) => (s.latest_benchmark = { workload_version: "brivane-benchmark-v2", score: 1.5 }));

  it("copies the latest result as indented JSON", async () => {
    const written: string[] = [];
    const { diagnostics, shell } = setup({}, withResult, { writeText: async (t) => void written.push(t) });
    diagnostics.openPerformance();
    await diagnostics.copyJson();
    expect(written).toEqual(['{\n  "workload_version": "brivane-benchmark-v2",\n  "score": 1.5\n}']);
    expect(shell.panel.message).toBe("Benchmark JSON copied. The result remains local unless you share it.");
    expect(shell.panel.kind).toBe("performance");
  });

  it.each([
    ["written", ["/tmp/run.json"], { export_benchmark: () => null }, "Benchmark JSON exported. Brivane never uploads benchmark data."],
    ["cancelled", [null], {}, PERFORMANCE_MESSAGE],
    [
      "refused",
      ["/tmp/run.json"],
      { export_benchmark: () => Promise.reject("the chosen benchmark file already exists; choose a new name") },
      "Could not export benchmark JSON: the chosen benchmark file already exists; choose a new name",
    ],
  ])("export %s", async (_name, answers, commands, message) => {
    const { diagnostics, shell, backend } = setup(commands, withResult);
    backend.dialogAnswers = answers;
    diagnostics.openPerformance();
    await diagnostics.exportJson();
    expect(shell.panel.message).toBe(message);
  });

  it("copies the diagnostics summary and shows it; a failed copy still shows the text", async () => {
    const ok = setup({ diagnostic_summary: () => "Brivane 9.9.9-test" });
    ok.diagnostics.openPerformance();
    await ok.diagnostics.copyDiagnostics();
    expect(ok.shell.modal).toEqual({ title: "Diagnostics copied", message: "Private file paths and media names were intentionally omitted.", kind: "message" });
    // The summary takes the performance dialog's place.
    expect(ok.shell.panel.title).toBe("");
    expect(ok.shell.diagnosticsText).toBe("Brivane 9.9.9-test");
    ok.shell.closeModal();
    expect(ok.shell.diagnosticsText).toBe("");

    const denied = setup({ diagnostic_summary: () => "Brivane 9.9.9-test" }, snapshot(), {
      writeText: () => Promise.reject(new Error("Write permission denied.")),
    });
    await denied.diagnostics.copyDiagnostics();
    expect(denied.shell.modal.title).toBe("Diagnostics");
    expect(denied.shell.modal.message).toBe("Brivane 9.9.9-test");
  });
});
