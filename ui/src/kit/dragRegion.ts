// Window dragging for the overlay title bar. Elements marked with the
// drag-region attribute move the window when pressed with the left button,
// and a double click toggles the zoomed size. Only a press directly on a
// marked element counts (an unmarked child does not drag), and never one on
// a control.
import { invokePlugin } from "../ipc/transport";

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/** Spread onto an element to mark it as a window-drag region. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" } as const;

const CONTROL_TAGS = new Set(["BUTTON", "A", "INPUT", "TEXTAREA", "SELECT", "OPTION", "LABEL"]);
const INTERACTIVE_ROLES = new Set([
  "button",
  "link",
  "checkbox",
  "radio",
  "switch",
  "tab",
  "menuitem",
  "option",
  "textbox",
  "searchbox",
  "slider",
  "combobox",
]);

function isControl(element: Element): boolean {
  if (CONTROL_TAGS.has(element.tagName)) return true;
  const role = element.getAttribute("role");
  if (role && INTERACTIVE_ROLES.has(role)) return true;
  return element instanceof HTMLElement && element.isContentEditable;
}

function onMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
  if (isControl(target)) return;
  event.preventDefault();
  const operation = event.detail === 2 ? "toggle_maximize" : "start_dragging";
  // A refused or failed window operation only means the window stays put.
  invokePlugin("window", operation).catch(() => undefined);
}

/** Starts the drag-region handling for the whole page; returns the undo. */
export function installDragRegions(target: Document = document): () => void {
  target.addEventListener("mousedown", onMouseDown);
  return () => target.removeEventListener("mousedown", onMouseDown);
}
