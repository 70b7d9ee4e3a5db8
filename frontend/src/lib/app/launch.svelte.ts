import type { Backend } from "../backend/backend";

export interface LaunchIntent {
  files: string[];
  preset: string | null;
  recipe: string | null;
  auto_start: boolean;
}

/**
 * Launch requests from the command line and from later starts of the program: taken once at
 * start and again on every "launch-intent-available", until the native side has none left.
 */
export class LaunchState {
  received = $state<LaunchIntent[]>([]);
  private draining = false;
  private again = false;

  constructor(private backend: Backend) {}

  start() {
    this.backend.listen("launch-intent-available", () => void this.drain());
    void this.drain();
  }

  private async drain() {
    // One drain at a time; an event that arrives meanwhile asks for one more round.
    if (this.draining) {
      this.again = true;
      return;
    }
    this.draining = true;
    try {
      do {
        this.again = false;
        for (;;) {
          const intents = await this.backend.invoke<LaunchIntent[]>("take_launch_intents");
          if (intents.length === 0) break;
          this.received = [...this.received, ...intents];
        }
      } while (this.again);
    } catch {
      // A failed take leaves the requests queued for the next event.
    } finally {
      this.draining = false;
    }
  }
}
