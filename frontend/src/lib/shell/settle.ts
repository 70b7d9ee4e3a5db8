// A control that stops work often appears where the control that started it was, under the
// pointer, or is that same button with a new label: a double click or an impatient second press
// would then stop the work it has just started. Such a control ignores activation, by pointer
// and by keyboard alike, for a moment after it turns into a stop control, and tells assistive
// technology so (aria-disabled) while it does.

/** About as long as a slow double click; the control then answers every activation. */
export const SETTLE_MS = 1000;

// The moment is measured on the clock of input events: a busy page may handle a press long after
// it happened, and a press made within the moment is ignored however late it arrives, and so is
// the click of a pointer pressed within it and released later. A new event's timeStamp is the
// current time on that clock.
const inputClock = () => new Event("settle").timeStamp;

/**
 * Svelte action. `stops` says whether the control now stops work (a control that only ever
 * stops leaves it out); each time it turns true the control settles for SETTLE_MS.
 */
export function settleBeforeActivation(node: HTMLElement, stops: boolean = true) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let until = -Infinity;
  const settled = () => {
    clearTimeout(timer);
    timer = undefined;
    delete node.dataset.settling;
    if (!("inactive" in node.dataset)) node.removeAttribute("aria-disabled");
  };
  const check = () => {
    const left = until - inputClock();
    if (left > 0) timer = setTimeout(check, left);
    else settled();
  };
  const begin = () => {
    clearTimeout(timer);
    until = inputClock() + SETTLE_MS;
    node.dataset.settling = "";
    node.setAttribute("aria-disabled", "true");
    timer = setTimeout(check, SETTLE_MS);
  };
  const end = () => {
    until = -Infinity;
    settled();
  };
  let pressed = -Infinity;
  const press = (event: Event) => {
    pressed = event.timeStamp;
  };
  // On the control itself, in the capture phase: before any handler of the page sees the click.
  const swallow = (event: Event) => {
    // A pointer's click (detail above 0) counts from its press; a key's from the click itself.
    const at = (event as MouseEvent).detail > 0 ? Math.min(pressed, event.timeStamp) : event.timeStamp;
    pressed = -Infinity;
    if (!("settling" in node.dataset) && at >= until) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  node.addEventListener("pointerdown", press, { capture: true });
  node.addEventListener("click", swallow, { capture: true });
  let was = stops;
  if (stops) begin();
  return {
    update(now: boolean = true) {
      if (now && !was) begin();
      else if (!now && was) end();
      was = now;
    },
    destroy() {
      clearTimeout(timer);
      node.removeEventListener("pointerdown", press, { capture: true });
      node.removeEventListener("click", swallow, { capture: true });
    },
  };
}

/**
 * Svelte action for a control that answers no activation while `inactive` holds (a stop control
 * whose request is under way) and yet keeps the keyboard focus: a disabled control would drop it
 * to the page's body, where the next key does nothing and Tab starts over. It tells assistive
 * technology (aria-disabled) and the page's styles (data-inactive) that it is off.
 */
export function inactiveWhile(node: HTMLElement, inactive: boolean) {
  const apply = (on: boolean) => {
    if (on) {
      node.dataset.inactive = "";
      node.setAttribute("aria-disabled", "true");
    } else {
      delete node.dataset.inactive;
      if (!("settling" in node.dataset)) node.removeAttribute("aria-disabled");
    }
  };
  // On the control itself, in the capture phase: before any handler of the page sees the click.
  const swallow = (event: Event) => {
    if (!("inactive" in node.dataset)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  node.addEventListener("click", swallow, { capture: true });
  apply(inactive);
  return {
    update(now: boolean) {
      apply(now);
    },
    destroy() {
      node.removeEventListener("click", swallow, { capture: true });
    },
  };
}
