// Lists that take keys (arrows, Enter, Backspace) hold buttons of their own:
// a key pressed on such a control is the control's, never the list's too.

/** Whether the key event's target is a control inside the element that listens. */
export function keyBelongsToControl(event: { target: EventTarget | null; currentTarget: EventTarget | null }): boolean {
  const control = event.target instanceof Element ? event.target.closest("button, input, textarea, select, a[href]") : null;
  return control !== null && event.currentTarget instanceof Node && event.currentTarget.contains(control);
}
