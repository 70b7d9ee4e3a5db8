// Where the keyboard focus goes when the control that has it goes away. A control that turns into
// another (a start button into its cancel button, both marked with one data-focus-key) hands the
// focus to the new one; a control that is removed (a row, a field that closes) hands it to its
// nearest neighbour in the same dialog or pane (a [data-focus-scope]); a control that is only
// disabled for a moment (while its request is under way) gets it back once it can take it again.
// Without this the focus would fall to the page's body, where keys do nothing. A dialog gives the
// focus back to the control that had it before it opened (see dialogs.svelte.ts) through the same
// memory.

const FOCUSABLE =
  "a[href], area[href], button, input:not([type='hidden']), select, textarea, iframe, summary, " +
  "audio[controls], video[controls], [contenteditable]:not([contenteditable='false']), [tabindex]";

const SCOPE = "[role='dialog'], [data-focus-scope]";

/** The elements inside `root` that Tab stops at, in document order. */
export function tabbables(root: ParentNode): HTMLElement[] {
  const found = Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(canTakeFocus);
  // Of a group of radio buttons Tab stops at the checked one, or the first when none is.
  return found.filter((element) => {
    if (!(element instanceof HTMLInputElement) || element.type !== "radio" || !element.name) return true;
    const group = found.filter(
      (other) => other instanceof HTMLInputElement && other.type === "radio" && other.name === element.name,
    ) as HTMLInputElement[];
    const checked = group.find((radio) => radio.checked);
    return checked ? checked === element : group[0] === element;
  });
}

function canTakeFocus(element: HTMLElement): boolean {
  return (
    element.isConnected &&
    element.tabIndex >= 0 &&
    !element.matches(":disabled") &&
    !element.closest("[inert]") &&
    element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== "hidden"
  );
}

/** Where a removed element stood: after `after`, else before `before`, else at the start of `parent`. */
interface Spot {
  parent: Node;
  after: Node | null;
  before: Node | null;
}

/** A control remembered so that the focus can come back to it, or to what took its place. */
export interface FocusMemory {
  readonly element: HTMLElement;
  /** The dialog or pane it stood in. */
  readonly scope: Element | null;
  readonly key: string | undefined;
  /** Where it stood when it was removed; null while it is in the page. */
  spot: Spot | null;
}

function memoryOf(element: HTMLElement): FocusMemory {
  return { element, scope: element.closest(SCOPE), key: element.dataset.focusKey, spot: null };
}

/** Whether `candidate` lies at or after the spot in document order. */
function atOrAfter(spot: Spot, candidate: Node): boolean {
  if (spot.after?.isConnected) {
    const position = spot.after.compareDocumentPosition(candidate);
    return (position & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && (position & Node.DOCUMENT_POSITION_CONTAINED_BY) === 0;
  }
  if (spot.before?.isConnected) {
    return spot.before === candidate || spot.before.contains(candidate) ||
      (spot.before.compareDocumentPosition(candidate) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  }
  return spot.parent.contains(candidate) || (spot.parent.compareDocumentPosition(candidate) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

/**
 * The control to give the focus to in place of the remembered one: itself while it is in the
 * page and can take it, else (once removed) the control that took its place or its nearest
 * neighbour; null when there is none (or its dialog or pane has gone too).
 */
export function replacementFor(memory: FocusMemory): HTMLElement | null {
  const { element, scope } = memory;
  if (element.isConnected) return canTakeFocus(element) ? element : null;
  if (memory.spot === null || (scope !== null && !scope.isConnected)) return null;
  const stops = tabbables(scope ?? document.body);
  if (memory.key !== undefined) {
    const heir = stops.find((stop) => stop.dataset.focusKey === memory.key);
    if (heir) return heir;
  }
  const spot = memory.spot;
  return stops.find((stop) => atOrAfter(spot, stop)) ?? stops[stops.length - 1] ?? null;
}

/** Where the removed element stood, from the records of the change that removed it. */
function spotOf(element: HTMLElement, records: MutationRecord[]): Spot | null {
  let found: Spot | null = null;
  for (const record of records) {
    for (const removed of Array.from(record.removedNodes)) {
      if (removed !== element && !removed.contains(element)) continue;
      // The last removal from a part still in the page tells where it stood in what remains.
      if (record.target.isConnected) found = { parent: record.target, after: record.previousSibling, before: record.nextSibling };
    }
  }
  return found;
}

const nothingFocused = () => document.activeElement === null || document.activeElement === document.body;

let current: FocusMemory | null = null;
const kept = new Set<FocusMemory>();
let observer: MutationObserver | null = null;

function changed(records: MutationRecord[]) {
  for (const memory of [current, ...kept]) {
    if (memory && memory.spot === null && !memory.element.isConnected) memory.spot = spotOf(memory.element, records);
  }
  if (current === null || !nothingFocused()) return;
  const lost = current;
  const next = replacementFor(lost);
  // A removed control is given a successor once, when it goes; one that is only disabled waits.
  if (!lost.element.isConnected) current = null;
  // The same control back: it had the focus until it was disabled.
  next?.focus({ preventScroll: next === lost.element });
}

function focusIn(event: FocusEvent) {
  if (event.target instanceof HTMLElement && event.target !== document.body) current = memoryOf(event.target);
}

// The focus left for nothing: when the control is still there and could keep it, the user put it
// aside (a press beside any control) and it is not brought back. A control removed, disabled or
// made inert lost it without being asked.
function focusOut(event: FocusEvent) {
  if (event.relatedTarget !== null) return;
  const left = event.target;
  queueMicrotask(() => {
    if (current?.element === left && nothingFocused() && left instanceof HTMLElement && canTakeFocus(left)) current = null;
  });
}

/** Starts keeping the focus for the life of the page. */
export function keepFocus() {
  if (observer) return;
  observer = new MutationObserver(changed);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "inert"] });
  document.addEventListener("focusin", focusIn);
  document.addEventListener("focusout", focusOut);
  if (document.activeElement instanceof HTMLElement && !nothingFocused()) current = memoryOf(document.activeElement);
}

/**
 * Remembers the control that has the focus now, until `forget`; its place is noted should it
 * be removed meanwhile. Null when nothing has the focus.
 */
export function rememberFocus(): FocusMemory | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || nothingFocused()) return null;
  const memory = memoryOf(active);
  kept.add(memory);
  return memory;
}

export function forget(memory: FocusMemory) {
  kept.delete(memory);
}

/** Gives the focus back to the remembered control, or to what took its place; answers whether it could. */
export function restoreFocus(memory: FocusMemory): boolean {
  const next = replacementFor(memory);
  next?.focus({ preventScroll: next === memory.element });
  return next !== null;
}
