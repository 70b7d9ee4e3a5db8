// The dialogs open at one time and how they lie on each other. A dialog opened while others
// show is drawn over them, and a message is drawn over every other dialog whenever it opened:
// it answers something that just happened, so it is never left hidden under a dialog the user
// opened before. Only the dialog on top takes the focus and the keys: Escape closes it alone,
// and the ones beneath are inert until they are on top again.

export interface OpenDialog {
  /** Its own stacking layer, the least it is drawn at. */
  layer: number;
  /** A message: drawn over every dialog that is not one. */
  message: boolean;
  /** Grows with each opening: of two dialogs of one kind, the later lies on top. */
  opened: number;
  /** Absent: the dialog closes only through its own buttons, and Escape closes nothing. */
  close?: () => void;
}

/** The dialogs from the bottom one to the one on top. */
export function drawOrder<T extends OpenDialog>(open: readonly T[]): T[] {
  return [...open].sort((a, b) => Number(a.message) - Number(b.message) || a.opened - b.opened);
}

/** The stacking layer of each dialog in draw order: its own layer, or above the one beneath. */
export function stackLayers(ordered: readonly OpenDialog[]): number[] {
  const layers: number[] = [];
  for (const dialog of ordered) {
    layers.push(layers.length === 0 ? dialog.layer : Math.max(dialog.layer, layers[layers.length - 1] + 1));
  }
  return layers;
}

export function topDialog<T extends OpenDialog>(open: readonly T[]): T | undefined {
  const ordered = drawOrder(open);
  return ordered[ordered.length - 1];
}

/** One shown dialog of the page, as its frame sees it. */
export interface ShownDialog {
  /** The stacking layer it is drawn at now. */
  readonly zIndex: number;
  readonly onTop: boolean;
  /** Removes it from the page's dialogs. */
  hide(): void;
}

let opened = 0;
let shown = $state.raw<OpenDialog[]>([]);

function keydown(event: KeyboardEvent) {
  if (event.key !== "Escape") return;
  const top = topDialog(shown);
  if (!top?.close) return;
  event.preventDefault();
  top.close();
}

/** Adds a dialog that has just opened; `close` is read when Escape is pressed. */
export function showDialog(dialog: { layer: number; message: boolean; readonly close?: () => void }): ShownDialog {
  const entry: OpenDialog = {
    get layer() {
      return dialog.layer;
    },
    message: dialog.message,
    opened: ++opened,
    get close() {
      return dialog.close;
    },
  };
  if (shown.length === 0) window.addEventListener("keydown", keydown);
  shown = [...shown, entry];
  return {
    get zIndex() {
      const ordered = drawOrder(shown);
      const at = ordered.indexOf(entry);
      return at < 0 ? dialog.layer : stackLayers(ordered)[at];
    },
    get onTop() {
      return topDialog(shown) === entry;
    },
    hide() {
      if (!shown.includes(entry)) return;
      shown = shown.filter((other) => other !== entry);
      if (shown.length === 0) window.removeEventListener("keydown", keydown);
    },
  };
}
