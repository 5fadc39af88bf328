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

export function Modal({ open, onClose, title, children, footer, dismissDisabled = false }: ModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Read at event time, so that a caller redrawing with new callbacks neither
  // re-registers the key handler nor moves the focus.
  const latest = useRef({ onClose, dismissDisabled });
  latest.current = { onClose, dismissDisabled };

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();

    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || latest.current.dismissDisabled) return;
      latest.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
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
