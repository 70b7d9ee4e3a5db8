import type { Backend } from "../backend/backend";

/** The running program's version, asked of the native side once at start. */
export class VersionState {
  version = $state<string | null>(null);
  error = $state<string | null>(null);

  constructor(private backend: Backend) {}

  async load() {
    try {
      this.version = await this.backend.invoke<string>("get_app_version");
    } catch (error) {
      this.error = String(error);
    }
  }
}
