// One part of the main screen (the sidebar, the view shown) that fails to draw
// shows a short error in its place and says why in the log; the rest of the
// window, the way to the settings included, goes on working.
import type { ReactNode } from "react";
import { uiLog } from "../ipc/ipcBridge";
import { failureText } from "../ipc/transport";
import { ErrorBoundary } from "../kit";
import { TextCatalog } from "../text/catalog";

export interface PartBoundaryProps {
  /** What the part is, for the log ("sidebar", "view recents"). */
  part: string;
  children: ReactNode;
  resetKeys?: unknown[];
  action?: ReactNode;
  compact?: boolean;
}

function logFailure(part: string, error: unknown, componentStack: string): void {
  // The innermost component names where it failed; the rest of the stack is noise.
  const where = componentStack.trim().split("\n")[0]?.trim() ?? "";
  void uiLog("error", `shell: the ${part} could not be drawn: ${failureText(error)}${where ? ` (${where})` : ""}`);
}

export function PartBoundary({ part, children, resetKeys, action, compact }: PartBoundaryProps) {
  return (
    <ErrorBoundary
      message={TextCatalog.common.error}
      retryLabel={TextCatalog.common.retry}
      onError={(error, stack) => logFailure(part, error, stack)}
      resetKeys={resetKeys}
      action={action}
      compact={compact}
    >
      {children}
    </ErrorBoundary>
  );
}
