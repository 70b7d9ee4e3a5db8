// The composition root: builds every service once and hands them to the views.
import { mount } from "svelte";
import App from "./components/app/App.svelte";
import { createDesktopBackend } from "./lib/backend/desktop";
import type { Transport } from "./lib/backend/webchannel";
import { VersionState } from "./lib/app/version.svelte";
import { LaunchState } from "./lib/app/launch.svelte";

declare global {
  interface Window {
    qt?: { webChannelTransport: Transport };
  }
}

const transport = window.qt?.webChannelTransport;
const target = document.getElementById("app")!;
if (!transport) {
  target.textContent = "The page must be opened inside the Brivane window.";
} else {
  const backend = createDesktopBackend(transport);
  const version = new VersionState(backend);
  const launch = new LaunchState(backend);
  target.replaceChildren();
  mount(App, { target, props: { version, launch } });
  launch.start();
  void version.load().then(() => {
    // Read by the window test over the debugging protocol.
    document.documentElement.dataset.bridge = version.version ? `ok:${version.version}` : `error:${version.error}`;
  });
}
