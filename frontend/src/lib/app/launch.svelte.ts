import type { LaunchIntent } from "../records/records";

export type { LaunchIntent };

/**
 * Launch requests from the command line and from later starts of the program: taken at start
 * and again on every "launch-intent-available", until the native side has none left. What a
 * request does to the queue lands with the launch handling; until then they are only kept.
 */
export class LaunchState {
  received = $state<LaunchIntent[]>([]);
  private draining = false;
  private again = false;

  constructor(
    private source: { takeLaunchIntents(): Promise<LaunchIntent[]> },
    private onReceived: (intents: LaunchIntent[]) => void = () => {},
  ) {}

  async drain() {
    // One drain at a time; a request that arrives meanwhile asks for one more round.
    if (this.draining) {
      this.again = true;
      return;
    }
    this.draining = true;
    try {
      do {
        this.again = false;
        for (;;) {
          const intents = await this.source.takeLaunchIntents();
          if (intents.length === 0) break;
          this.received = [...this.received, ...intents];
          this.onReceived(intents);
        }
      } while (this.again);
    } catch {
      // A failed take leaves the requests queued for the next event.
    } finally {
      this.draining = false;
    }
  }
}
