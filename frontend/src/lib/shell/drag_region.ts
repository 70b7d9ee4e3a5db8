// Marks an element as a window drag region: a press moves the window, a double press toggles
// maximise. Presses on controls inside the region keep their own meaning.
export interface WindowMoves {
  startDragging(): void;
  toggleMaximize(): void;
}

const INTERACTIVE = "button, a, input, select, textarea, [role=button], [role=radio], [role=tab]";

export type DragRegion = (node: HTMLElement) => { destroy(): void };

export function makeDragRegion(window: WindowMoves): DragRegion {
  return (node: HTMLElement) => {
    node.dataset.dragRegion = "";
    const down = (event: MouseEvent) => {
      if (event.button !== 0 || (event.target as Element).closest(INTERACTIVE)) return;
      if (event.detail >= 2) window.toggleMaximize();
      else window.startDragging();
    };
    node.addEventListener("mousedown", down);
    return { destroy: () => node.removeEventListener("mousedown", down) };
  };
}
