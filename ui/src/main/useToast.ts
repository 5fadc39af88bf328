import { useCallback, useEffect, useRef, useState } from "react";

/** How long a toast stays after its text was set. */
export const TOAST_MS = 5_000;

/**
 * One toast at a time: a new text replaces the shown one and starts its own
 * full time. Null removes the shown one.
 */
export function useToast(): [string | null, (text: string | null) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const show = useCallback((next: string | null) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setText(next);
    if (next !== null) {
      timer.current = setTimeout(() => {
        timer.current = null;
        setText(null);
      }, TOAST_MS);
    }
  }, []);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  return [text, show];
}
