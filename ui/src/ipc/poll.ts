// The one way a view polls: a load that runs at once and then on a timer
// while the window is visible (and, if asked, after changes on disk), whose
// answers reach the screen only while they are still about what the user is
// looking at.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { usePolling } from "./ipcBridge";
import { useSyncChangedRefresh } from "./syncBridge";

/** One run of a poll: what its answers may still do. */
export interface PollTicket {
  /** The view is still shown and still shows what this run was asked for. */
  readonly live: boolean;
  /**
   * Whether this run may show its answer of `kind` (a view that asks two
   * things in one run names them): it is live, and no later run has shown
   * an answer of that kind. A true result makes older runs' answers of that
   * kind stale from now on, so a slow earlier answer never rolls back a
   * newer one.
   */
  claim(kind?: string): boolean;
}

export interface PollOptions {
  /** Milliseconds between two runs. */
  interval: number;
  /** Runs happen only while this holds: the main window is visible. */
  enabled: boolean;
  /** What the answers are for (a folder's path, say); a run asked for another key is no longer live. */
  key?: string;
  /** Also runs 800 ms and 4,000 ms after the back end reports changes on disk. */
  afterSyncChanges?: boolean;
}

/**
 * Runs `load` at once and then every `interval` ms while `enabled` holds;
 * a change of `load`, `key`, `interval` or `enabled` starts again with a run
 * at once. Each run gets a ticket that tells whether its answers may still be
 * shown. Returns the refresh: a run now, for retries and the end of flows.
 */
export function usePoll<R>(load: (ticket: PollTicket) => R, options: PollOptions): () => R {
  const { interval, enabled, key = "", afterSyncChanges = false } = options;
  const guard = useRef({ alive: true, key, issued: 0, shown: new Map<string, number>() });

  // Before any run of the new key starts, so that no run of the old key is live after it.
  useLayoutEffect(() => {
    guard.current.key = key;
  }, [key]);
  useEffect(() => {
    guard.current.alive = true;
    return () => {
      guard.current.alive = false;
    };
  }, []);

  const refresh = useCallback((): R => {
    const state = guard.current;
    const run = ++state.issued;
    const askedFor = state.key;
    const ticket: PollTicket = {
      get live() {
        return state.alive && state.key === askedFor;
      },
      claim(kind = "") {
        if (!ticket.live || run < (state.shown.get(kind) ?? 0)) return false;
        state.shown.set(kind, run);
        return true;
      },
    };
    return load(ticket);
    // A new key starts the polling again with a run at once, like a new load.
  }, [load, key]);

  usePolling(refresh, interval, enabled);
  useSyncChangedRefresh(refresh, enabled && afterSyncChanges);
  return refresh;
}
