// Answers that carry what is already shown must not draw the screen again:
// most polls answer the same content most of the time, each time as a new
// object. These helpers let a holder keep the object it already has.
import { useCallback, useRef, useState } from "react";

/**
 * Whether two answers hold the same content: the same primitives, arrays of
 * the same items in the same order, and plain objects with the same keys and
 * values (key order does not count).
 */
export function sameContent(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameContent(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(right, key) || !sameContent(left[key], right[key])) return false;
  }
  return true;
}

/** The current value when the next one holds the same content, else the next one. */
export function keepIfSame<T>(current: T, next: T): T {
  return sameContent(current, next) ? current : next;
}

/**
 * State whose setter ignores a value with the same content as the current
 * one. React skips an equal update only when the component has no other
 * update pending, and draws it once more otherwise; this setter does not ask
 * at all. Every update of the state must go through it.
 */
export function useContentState<T>(initial: T | (() => T)): [T, (next: T | ((current: T) => T)) => void] {
  const [value, setValue] = useState(initial);
  const current = useRef(value);
  const set = useCallback((next: T | ((current: T) => T)) => {
    const resolved = typeof next === "function" ? (next as (current: T) => T)(current.current) : next;
    if (sameContent(current.current, resolved)) return;
    current.current = resolved;
    setValue(() => resolved);
  }, []);
  return [value, set];
}
