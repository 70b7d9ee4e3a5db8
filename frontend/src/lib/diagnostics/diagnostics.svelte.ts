// The Performance & Diagnostics and System Integrations dialogs' state and actions: the chosen
// benchmark device, the run flow (download the benchmark model if needed, then start), copying
// and exporting the latest result, the diagnostics summary, and the Explorer entries switch.
// The dialogs themselves are the shell's; these only fill them.
import type { DesktopApi } from "../backend/api";
import type { AppSnapshot, IntegrationStatus, RenderRecord, WorkerEnvelope } from "../records/records";
import {
  BENCHMARK_MODEL_ID,
  benchmarkModel,
  blockedReason,
  defaultBenchmarkDevice,
  diagnosticsOutcome,
  type BenchmarkPhase,
} from "./performance";

export const PERFORMANCE_TITLE = "Performance & Diagnostics";
export const PERFORMANCE_MESSAGE =
  "Live values come from the isolated inference worker. Temperature is shown only when a supported backend reports it.";

/** What these dialogs need of the application shell. */
export interface DiagnosticsHost {
  readonly api: DesktopApi;
  readonly snapshot: AppSnapshot;
  readonly benchmarkRunning: boolean;
  readonly cancelInFlight: boolean;
  readonly benchmarkTile: WorkerEnvelope["data"] | null;
  readonly benchmarkRenders: RenderRecord[];
  /** The Performance & Diagnostics or System Integrations dialog. */
  panel: { title: string; message: string; kind: string };
  integrationStatus: IntegrationStatus | null;
  /** `summary`: a diagnostics summary shown below a message. */
  showModal(title: string, message: string, kind?: "message" | "performance" | "integrations", summary?: string): void;
  closePanel(): void;
  refreshState(): Promise<void>;
}

export interface Clipboard {
  writeText(text: string): Promise<void>;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class DiagnosticsState {
  benchmarkDevice = $state("");
  phase = $state<BenchmarkPhase>("idle");
  runError = $state("");

  constructor(
    readonly host: DiagnosticsHost,
    /** Cancels the queue, which cancels a running benchmark. */
    private cancelQueue: () => Promise<void>,
    private clipboard: () => Clipboard | undefined = () => globalThis.navigator?.clipboard,
  ) {}

  get blockedReason(): string {
    return blockedReason(this.host.snapshot);
  }

  get modelInstalled(): boolean {
    return benchmarkModel(this.host.snapshot)?.installed === true;
  }

  openPerformance() {
    if (this.benchmarkDevice === "") {
      this.benchmarkDevice = defaultBenchmarkDevice(this.host.snapshot.capabilities.devices);
    }
    this.host.showModal(PERFORMANCE_TITLE, PERFORMANCE_MESSAGE, "performance");
  }

  /** Rejects when the status cannot be read; the menu's handler reports that. */
  async openIntegrations() {
    const status = (await this.host.api.integrationStatus()) as IntegrationStatus;
    this.host.integrationStatus = status;
    this.host.showModal("System Integrations", status.summary, "integrations");
  }

  /** The main button: cancels a running benchmark, or downloads the model if needed and starts one. */
  async pressMain() {
    if (this.host.benchmarkRunning) {
      if (!this.host.cancelInFlight) await this.cancelQueue();
      return;
    }
    await this.runBenchmark();
  }

  async runBenchmark() {
    if (this.phase !== "idle" || this.host.benchmarkRunning || this.blockedReason !== "") return;
    this.runError = "";
    try {
      if (!this.modelInstalled) {
        this.phase = "downloading";
        await this.host.api.downloadModel(BENCHMARK_MODEL_ID, false);
      }
      this.phase = "starting";
      await this.host.api.startBenchmark(this.benchmarkDevice || "cpu");
      await this.host.refreshState();
    } catch (error) {
      this.runError = `Benchmark could not start: ${errorText(error)}`;
    } finally {
      this.phase = "idle";
    }
  }

  async cancelModelDownload() {
    try {
      await this.host.api.cancelDownload(BENCHMARK_MODEL_ID);
    } catch (error) {
      this.runError = `Benchmark could not start: ${errorText(error)}`;
    }
  }

  private setMessage(message: string) {
    this.host.panel = { ...this.host.panel, message };
  }

  async copyJson() {
    const result = this.host.snapshot.latest_benchmark;
    if (!result) return;
    try {
      const clipboard = this.clipboard();
      if (!clipboard) throw new Error("the clipboard is not available");
      await clipboard.writeText(JSON.stringify(result, null, 2));
      this.setMessage("Benchmark JSON copied. The result remains local unless you share it.");
    } catch (error) {
      this.setMessage(`Could not copy benchmark JSON: ${errorText(error)}`);
    }
  }

  async exportJson() {
    try {
      if (await this.host.api.exportBenchmark()) {
        this.setMessage("Benchmark JSON exported. Brivane never uploads benchmark data.");
      }
    } catch (error) {
      this.setMessage(`Could not export benchmark JSON: ${errorText(error)}`);
    }
  }

  async copyDiagnostics() {
    let text: string | null = null;
    let failure: string | null = null;
    try {
      text = await this.host.api.diagnosticSummary();
      const clipboard = this.clipboard();
      if (!clipboard) throw new Error("the clipboard is not available");
      await clipboard.writeText(text);
    } catch (error) {
      failure = errorText(error);
    }
    const outcome = diagnosticsOutcome(text, failure);
    this.host.closePanel();
    this.host.showModal(outcome.title, outcome.message, "message", outcome.text);
  }

  async toggleIntegrations() {
    const current = this.host.integrationStatus;
    if (!current) return;
    try {
      const status = (await (current.installed
        ? this.host.api.uninstallIntegrations()
        : this.host.api.installIntegrations())) as IntegrationStatus;
      this.host.integrationStatus = status;
      this.setMessage(status.summary);
    } catch (error) {
      this.setMessage(errorText(error));
    }
  }
}
