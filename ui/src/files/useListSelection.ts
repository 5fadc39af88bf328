// Selection in a list of rows: click, Shift and Cmd/Ctrl clicks, keyboard
// steps, and a marquee drawn by dragging over the list.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type RefObject } from "react";

export interface MarqueeRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface ModifierState {
  metaKey?: boolean;
  ctrlKey?: boolean;
  shiftKey?: boolean;
}

export interface ListSelection {
  selected: ReadonlySet<string>;
  cursor: string | null;
  marquee: MarqueeRect | null;
  click: (key: string, event: ModifierState) => void;
  step: (delta: number, extend: boolean) => string | null;
  selectAll: () => void;
  clear: () => void;
  only: (key: string) => void;
  onMouseDown: (event: ReactMouseEvent) => void;
}

export interface ListSelectionOptions {
  /**
   * The keys of the rows that overlap a rectangle in the list's content
   * coordinates. By default the rows found in the list's element
   * (`data-select-key`) are measured; a list that draws only part of its rows
   * gives its own.
   */
  keysInRect?: (rect: MarqueeRect) => string[];
}

/** Distance the pointer must travel before a press becomes a marquee drag. */
export const MARQUEE_THRESHOLD_PX = 5;
/** Nearness to the list's top or bottom edge that scrolls the list while dragging. */
export const AUTO_SCROLL_EDGE_PX = 24;
export const AUTO_SCROLL_STEP_PX = 12;

const EMPTY: ReadonlySet<string> = new Set();
const NO_MARQUEE = "button, a, input, textarea, select, [data-no-marquee]";

/** The rows of `list` whose boxes overlap `rect` (content coordinates) strictly on both axes. */
export function domKeysInRect(list: HTMLElement, rect: MarqueeRect): string[] {
  const box = list.getBoundingClientRect();
  const keys: string[] = [];
  for (const element of list.querySelectorAll<HTMLElement>("[data-select-key]")) {
    const r = element.getBoundingClientRect();
    const left = r.left - box.left + list.scrollLeft;
    const top = r.top - box.top + list.scrollTop;
    const overlaps =
      left < rect.left + rect.width && left + r.width > rect.left && top < rect.top + rect.height && top + r.height > rect.top;
    const key = element.getAttribute("data-select-key");
    if (overlaps && key !== null) keys.push(key);
  }
  return keys;
}

export function useListSelection(
  keys: readonly string[],
  listRef: RefObject<HTMLElement | null>,
  options: ListSelectionOptions = {},
): ListSelection {
  const [selected, setSelectedState] = useState<ReadonlySet<string>>(EMPTY);
  const [cursor, setCursorState] = useState<string | null>(null);
  const [marquee, setMarquee] = useState<MarqueeRect | null>(null);

  // Operations read the latest values at call time, whatever render made them.
  const live = useRef({ keys, selected, cursor, options });
  live.current.keys = keys;
  live.current.options = options;
  const anchor = useRef<string | null>(null);
  const suppressClick = useRef(false);
  const stopDrag = useRef<(() => void) | null>(null);

  const setSelected = useCallback((next: ReadonlySet<string>) => {
    live.current.selected = next;
    setSelectedState(next);
  }, []);
  const setCursor = useCallback((next: string | null) => {
    live.current.cursor = next;
    setCursorState(next);
  }, []);

  // A refresh keeps the selection, minus the rows that went away.
  useEffect(() => {
    const present = new Set(keys);
    const current = live.current.selected;
    let dropped = false;
    for (const key of current) if (!present.has(key)) dropped = true;
    if (dropped) setSelected(new Set([...current].filter((key) => present.has(key))));
  }, [keys, setSelected]);

  useEffect(() => () => stopDrag.current?.(), []);

  const range = useCallback((from: string, to: string): string[] => {
    const list = live.current.keys;
    const a = list.indexOf(from);
    const b = list.indexOf(to);
    if (a < 0 || b < 0) return [to];
    return a <= b ? list.slice(a, b + 1) : list.slice(b, a + 1);
  }, []);

  const only = useCallback(
    (key: string) => {
      setSelected(new Set([key]));
      anchor.current = key;
      setCursor(key);
    },
    [setSelected, setCursor],
  );

  const clear = useCallback(() => {
    setSelected(EMPTY);
    anchor.current = null;
    setCursor(null);
  }, [setSelected, setCursor]);

  const selectAll = useCallback(() => setSelected(new Set(live.current.keys)), [setSelected]);

  const click = useCallback(
    (key: string, event: ModifierState) => {
      if (suppressClick.current) {
        suppressClick.current = false;
        return;
      }
      if (event.metaKey || event.ctrlKey) {
        const next = new Set(live.current.selected);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        setSelected(next);
        anchor.current = key;
        setCursor(key);
      } else if (event.shiftKey && anchor.current !== null) {
        setSelected(new Set(range(anchor.current, key)));
        setCursor(key);
      } else {
        only(key);
      }
    },
    [only, range, setSelected, setCursor],
  );

  const step = useCallback(
    (delta: number, extend: boolean): string | null => {
      const list = live.current.keys;
      if (list.length === 0) return null;
      const at = live.current.cursor === null ? -1 : list.indexOf(live.current.cursor);
      const index = at < 0 ? (delta > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, at + delta));
      const target = list[index];
      if (extend && anchor.current !== null) {
        setSelected(new Set(range(anchor.current, target)));
        setCursor(target);
      } else {
        only(target);
      }
      return target;
    },
    [only, range, setSelected, setCursor],
  );

  const onMouseDown = useCallback(
    (event: ReactMouseEvent) => {
      const list = listRef.current;
      if (event.button !== 0 || !list) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest(NO_MARQUEE)) return;
      const onRow = Boolean(target?.closest("[data-select-key]"));
      const additive = event.metaKey || event.ctrlKey || event.shiftKey;
      const base: ReadonlySet<string> = additive ? new Set(live.current.selected) : EMPTY;
      event.preventDefault();
      list.focus({ preventScroll: true });

      const toContent = (clientX: number, clientY: number) => {
        const box = list.getBoundingClientRect();
        return { x: clientX - box.left + list.scrollLeft, y: clientY - box.top + list.scrollTop };
      };
      const start = toContent(event.clientX, event.clientY);
      let dragging = false;

      const onMove = (move: MouseEvent) => {
        const point = toContent(move.clientX, move.clientY);
        if (!dragging && Math.hypot(point.x - start.x, point.y - start.y) < MARQUEE_THRESHOLD_PX) return;
        dragging = true;
        const rect = {
          left: Math.min(start.x, point.x),
          top: Math.min(start.y, point.y),
          width: Math.abs(point.x - start.x),
          height: Math.abs(point.y - start.y),
        };
        setMarquee(rect);
        const finder = live.current.options.keysInRect ?? ((r: MarqueeRect) => domKeysInRect(list, r));
        setSelected(new Set([...base, ...finder(rect)]));
        const box = list.getBoundingClientRect();
        if (move.clientY > box.bottom - AUTO_SCROLL_EDGE_PX) list.scrollTop += AUTO_SCROLL_STEP_PX;
        else if (move.clientY < box.top + AUTO_SCROLL_EDGE_PX) list.scrollTop -= AUTO_SCROLL_STEP_PX;
      };
      const stop = () => {
        window.removeEventListener("mousemove", onMove);
        window.removeEventListener("mouseup", onUp);
        stopDrag.current = null;
      };
      const onUp = () => {
        stop();
        setMarquee(null);
        if (dragging) {
          // The click that follows this release must not undo the marquee.
          suppressClick.current = true;
          setTimeout(() => {
            suppressClick.current = false;
          }, 0);
        } else if (!onRow && !additive) {
          clear();
        }
      };
      stopDrag.current?.();
      stopDrag.current = stop;
      window.addEventListener("mousemove", onMove);
      window.addEventListener("mouseup", onUp);
    },
    [listRef, clear, setSelected],
  );

  return useMemo(
    () => ({ selected, cursor, marquee, click, step, selectAll, clear, only, onMouseDown }),
    [selected, cursor, marquee, click, step, selectAll, clear, only, onMouseDown],
  );
}
