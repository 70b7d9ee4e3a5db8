// The dialogs open at one time, so that Escape closes only the one the user sees on top: the
// highest layer, and of equal layers the one later in the page (drawn over the other).

export interface OpenDialog {
  layer: number;
  /** Absent: the dialog closes only through its own buttons, and Escape closes nothing. */
  close?: () => void;
}

/** The dialog on top; `later(a, b)` tells whether a lies later in the page than b. */
export function topDialog<T extends OpenDialog>(open: readonly T[], later: (a: T, b: T) => boolean): T | undefined {
  let top: T | undefined;
  for (const dialog of open) {
    if (!top || dialog.layer > top.layer || (dialog.layer === top.layer && later(dialog, top))) top = dialog;
  }
  return top;
}

interface PageDialog extends OpenDialog {
  element: Element;
}

const open: PageDialog[] = [];
const later = (a: PageDialog, b: PageDialog) =>
  (b.element.compareDocumentPosition(a.element) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

function keydown(event: KeyboardEvent) {
  if (event.key !== "Escape") return;
  const top = topDialog(open, later);
  if (!top?.close) return;
  event.preventDefault();
  top.close();
}

/** Adds a shown dialog; the answer removes it. */
export function showDialog(dialog: PageDialog): () => void {
  if (open.length === 0) window.addEventListener("keydown", keydown);
  open.push(dialog);
  return () => {
    const at = open.indexOf(dialog);
    if (at >= 0) open.splice(at, 1);
    if (open.length === 0) window.removeEventListener("keydown", keydown);
  };
}
