// The dialogs open at one time and how they lie on each other. A dialog opened while others
// show is drawn over them (also one that was open already and is asked for again), and a
// message is drawn over every other dialog whenever it opened: it answers something that just
// happened, so it is never left hidden under a dialog the user opened before. Only the dialog on
// top takes the focus and the keys: Escape closes it alone, Tab and Shift+Tab go round inside
// it, and the window and the dialogs beneath are inert until they are on top again. When the last
// one closes, the focus goes back to the control that had it before the first one opened (or to
// what took that control's place meanwhile).
import { tick } from "svelte";
import { forget, rememberFocus, restoreFocus, tabbables, type FocusMemory } from "./focus";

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

/**
 * Where Tab (Shift+Tab when `backwards`) must send the focus so that it stays inside a dialog
 * with `count` stops, `preceding` of which lie before the focused element, itself one of them
 * when `onStop`: the first stop after the last one, the last before the first. Null where the
 * browser's own move stays inside.
 */
export function wrapTarget(count: number, preceding: number, onStop: boolean, backwards: boolean): number | null {
  if (count === 0) return null;
  if (backwards) return preceding > 0 ? null : count - 1;
  return count - preceding - (onStop ? 1 : 0) > 0 ? null : 0;
}

/** One shown dialog of the page, as its frame sees it. */
export interface ShownDialog {
  /** The stacking layer it is drawn at now. */
  readonly zIndex: number;
  readonly onTop: boolean;
  /** Puts it over every other dialog, as if it had just opened (a message stays above it). */
  raise(): void;
  /** Removes it from the page's dialogs. */
  hide(): void;
}

interface Entry extends OpenDialog {
  readonly surface: HTMLElement | undefined;
}

let opened = 0;
let shown = $state.raw<Entry[]>([]);
/** The control that had the focus before the dialogs showing now opened. */
let opener: FocusMemory | null = null;

async function giveFocusBack() {
  // Once the window beneath is no longer inert.
  await tick();
  if (shown.length > 0 || opener === null) return;
  const memory = opener;
  opener = null;
  forget(memory);
  const active = document.activeElement;
  if (active === null || active === document.body) restoreFocus(memory);
}

/** Whether any dialog shows: the window beneath is inert and its keyboard commands wait. */
export function dialogShowing(): boolean {
  return shown.length > 0;
}

/** Keeps Tab and Shift+Tab inside the dialog on top. */
function keepTabInside(event: KeyboardEvent, surface: HTMLElement) {
  const stops = tabbables(surface);
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && surface.contains(active);
  if (stops.length === 0 || !inside) {
    event.preventDefault();
    (stops.length === 0 ? surface : event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    return;
  }
  const preceding = stops.filter((stop) => active.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_PRECEDING);
  const to = wrapTarget(stops.length, preceding.length, stops.includes(active), event.shiftKey);
  if (to === null) return;
  event.preventDefault();
  stops[to].focus();
}

function keydown(event: KeyboardEvent) {
  if (event.defaultPrevented) return;
  const top = topDialog(shown);
  if (!top) return;
  if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
    if (top.surface) keepTabInside(event, top.surface);
    return;
  }
  if (event.key !== "Escape" || !top.close) return;
  event.preventDefault();
  top.close();
}

/**
 * Adds a dialog that has just opened; `close` is read when Escape is pressed, `surface` when
 * Tab is.
 */
export function showDialog(dialog: {
  layer: number;
  message: boolean;
  readonly close?: () => void;
  readonly surface?: HTMLElement;
}): ShownDialog {
  const entry: Entry = {
    get layer() {
      return dialog.layer;
    },
    message: dialog.message,
    opened: ++opened,
    get close() {
      return dialog.close;
    },
    get surface() {
      return dialog.surface;
    },
  };
  if (shown.length === 0) {
    window.addEventListener("keydown", keydown);
    // A dialog that replaces one just closed keeps that one's opener.
    opener ??= rememberFocus();
  }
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
    raise() {
      if (!shown.includes(entry) || topDialog(shown.filter((other) => other.message === entry.message)) === entry) return;
      entry.opened = ++opened;
      shown = [...shown];
    },
    hide() {
      if (!shown.includes(entry)) return;
      shown = shown.filter((other) => other !== entry);
      if (shown.length === 0) {
        window.removeEventListener("keydown", keydown);
        void giveFocusBack();
      }
    },
  };
}
