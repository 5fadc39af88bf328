/**
 * The file rows drawn in `scope`, in order: the grid's rows that can be
 * selected, not its heading, notice or empty-state lines.
 */
export function fileRows(scope: ParentNode = document): HTMLElement[] {
  return [...scope.querySelectorAll<HTMLElement>('[role="row"][aria-selected]')];
}
