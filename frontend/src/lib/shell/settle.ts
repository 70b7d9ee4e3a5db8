// A control that stops work often appears where the control that started it was, under the
// pointer, or is that same button with a new label: a double click or an impatient second press
// would then stop the work it has just started. Such a control ignores activation, by pointer
// and by keyboard alike, for a moment after it turns into a stop control, and tells assistive
// technology so (aria-disabled) while it does.

/** About as long as a slow double click; the control then answers every activation. */
export const SETTLE_MS = 1000;

/**
 * Svelte action. `stops` says whether the control now stops work (a control that only ever
 * stops leaves it out); each time it turns true the control settles for SETTLE_MS.
 */
export function settleBeforeActivation(node: HTMLElement, stops: boolean = true) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    clearTimeout(timer);
    timer = undefined;
    if (!("settling" in node.dataset)) return;
    delete node.dataset.settling;
    node.removeAttribute("aria-disabled");
  };
  const begin = () => {
    end();
    node.dataset.settling = "";
    node.setAttribute("aria-disabled", "true");
    timer = setTimeout(end, SETTLE_MS);
  };
  // On the control itself, in the capture phase: before any handler of the page sees the click.
  const swallow = (event: Event) => {
    if (!("settling" in node.dataset)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  node.addEventListener("click", swallow, { capture: true });
  let was = stops;
  if (stops) begin();
  return {
    update(now: boolean = true) {
      if (now && !was) begin();
      else if (!now) end();
      was = now;
    },
    destroy() {
      end();
      node.removeEventListener("click", swallow, { capture: true });
    },
  };
}
