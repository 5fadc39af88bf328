import type { ReactNode } from "react";
import { ErrorBoundary as Boundary } from "react-error-boundary";
import { Button } from "./Button";

export interface ErrorBoundaryProps {
  children: ReactNode;
  /** The short error shown in place of what failed. */
  message: ReactNode;
  /** The label of the button that draws it again. */
  retryLabel: ReactNode;
  /** Told of every failure caught, with the components it went through. */
  onError?: (error: unknown, componentStack: string) => void;
  /** A change of any of these draws the content again (a new view, say). */
  resetKeys?: unknown[];
  /** Further ways on, beside the retry (a way to the settings, say). */
  action?: ReactNode;
  /** Fits a narrow column. */
  compact?: boolean;
}

/**
 * Keeps a part of the window whose drawing failed from taking the rest with
 * it: the part shows a short error and a retry instead, and the parts around
 * it go on working.
 */
export function ErrorBoundary({ children, message, retryLabel, onError, resetKeys, action, compact = false }: ErrorBoundaryProps) {
  return (
    <Boundary
      resetKeys={resetKeys}
      onError={(error, info) => onError?.(error, info.componentStack ?? "")}
      fallbackRender={({ resetErrorBoundary }) => (
        <div
          role="alert"
          data-error-boundary=""
          className={
            compact
              ? "flex flex-col items-start gap-2 px-3 py-4 text-[12px] text-body"
              : "flex flex-col items-center px-8 py-20 text-center text-[13px] text-body"
          }
        >
          <p className={compact ? "leading-snug" : "max-w-[42ch] leading-relaxed"}>{message}</p>
          <div className={compact ? "flex flex-wrap gap-1.5" : "mt-4 flex gap-2"}>
            <Button variant="secondary" size="sm" onClick={resetErrorBoundary}>
              {retryLabel}
            </Button>
            {action}
          </div>
        </div>
      )}
    >
      {children}
    </Boundary>
  );
}
