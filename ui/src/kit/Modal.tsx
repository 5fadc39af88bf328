import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  /** While set, neither Escape nor a click outside closes the dialog. */
  dismissDisabled?: boolean;
}

const FOCUSABLE = "button, a[href], input, textarea";
// What Tab can reach inside the panel.
const TABBABLE = 'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"]';

/** The panels open now, the last one on top: only that one holds the Tab key. */
const openPanels: HTMLElement[] = [];

/**
 * The Tab key, however the keyboard names it: under X, Shift+Tab can arrive
 * with the key "Unidentified" and only its code says Tab.
 */
function isTabKey(event: Pick<KeyboardEvent, "key" | "code">): boolean {
  return event.key === "Tab" || event.code === "Tab";
}

function tabbables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLButtonElement).disabled &&
      !element.closest("[hidden], [inert], [aria-hidden='true']"),
  );
}

/**
 * Marks an element drawn straight into the page's body that stays live over
 * an open dialog (the toast, whose message must still be heard).
 */
export const OVER_DIALOGS = "data-over-dialogs";

/**
 * Makes everything on the page but the dialog inert: the page behind the
 * backdrop can take neither the focus nor a click, as assistive technology is
 * told by the dialog's modal flag. Gives what undoes it.
 */
function makeRestInert(keep: HTMLElement): () => void {
  const made: Element[] = [];
  for (const element of document.body.children) {
    if (element === keep || element.hasAttribute("inert") || element.hasAttribute(OVER_DIALOGS)) continue;
    element.setAttribute("inert", "");
    made.push(element);
  }
  return () => {
    for (const element of made) element.removeAttribute("inert");
  };
}

export function Modal({ open, onClose, title, children, footer, dismissDisabled = false }: ModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Read at event time, so that a caller redrawing with new callbacks neither
  // re-registers the key handler nor moves the focus.
  const latest = useRef({ onClose, dismissDisabled });
  latest.current = { onClose, dismissDisabled };

  useEffect(() => {
    if (!open) return;
    const own = panel.current;
    if (!own) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    own.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    const backdrop = own.parentElement ?? own;
    const undoInert = makeRestInert(backdrop);
    openPanels.push(own);

    // Tab and Shift+Tab go round the panel's controls and never leave it.
    const holdTab = (event: KeyboardEvent) => {
      if (openPanels[openPanels.length - 1] !== own) return;
      event.preventDefault();
      const order = tabbables(own);
      if (order.length === 0) return;
      const at = order.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0 ? order.length - 1 : at - 1
        : at < 0 || at === order.length - 1 ? 0 : at + 1;
      order[next].focus();
    };
    const onKey = (event: KeyboardEvent) => {
      if (isTabKey(event)) {
        holdTab(event);
        return;
      }
      if (event.key !== "Escape" || latest.current.dismissDisabled) return;
      latest.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openPanels.splice(openPanels.indexOf(own), 1);
      // The page takes the focus again only once it is no longer inert.
      undoInert();
      if (previous && previous.isConnected) previous.focus();
    };
  }, [open]);

  if (!open) return null;

  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/25 p-6"
      data-kit="modal-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget && !latest.current.dismissDisabled) latest.current.onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        className="flex max-h-[calc(100vh-48px)] w-full max-w-[420px] flex-col overflow-hidden rounded-xl bg-raised shadow-overlay"
      >
        <div className="min-h-0 overflow-y-auto px-5 pt-5 pb-4">
          {title ? (
            <h2 id={titleId} className="mb-1.5 text-[14px] font-semibold text-ink">
              {title}
            </h2>
          ) : null}
          {children}
        </div>
        {footer ? <div className="flex justify-end gap-2 px-5 pb-5">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
