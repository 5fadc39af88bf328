// The status overview, the refresh after changes on disk, and the commands on
// the synchronised folder's files.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { invoke, listen } from "./transport";
import type { Entry, MovePlan, Overview, Problem } from "./types";

const ignore = () => undefined;

/** The overview apart from `checkedAt`, which only the "checked n min ago" text shows. */
export function sameOverviewShown(a: Overview | null, b: Overview | null): boolean {
  if (a === b) return true;
  if (a === null || b === null) return false;
  return (
    a.state === b.state &&
    a.toDownload === b.toDownload &&
    a.toUpload === b.toUpload &&
    a.problems === b.problems &&
    a.currentFile === b.currentFile &&
    a.folderPath === b.folderPath &&
    a.folderId === b.folderId
  );
}

/**
 * The overview as its owner holds it. The back end sends one after every
 * status computation, at least every 15 s and each with a new `checkedAt`;
 * most of them change nothing else. `shown` keeps its object while only
 * `checkedAt` moves, so the screens that draw from it are not drawn again;
 * `latest` is always the newest, for the one text that shows `checkedAt`.
 */
export class OverviewFeed {
  private newest: Overview | null = null;
  private stable: Overview | null = null;
  private readonly listeners = new Set<() => void>();

  readonly latest = (): Overview | null => this.newest;
  readonly shown = (): Overview | null => this.stable;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  set(next: Overview): void {
    this.newest = next;
    if (!sameOverviewShown(this.stable, next)) this.stable = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/**
 * Follows the overview for as long as its owner lives: the answer to one
 * `sync_overview`, then every "sync:overview" event. While `enabled` is false
 * nothing is asked or followed.
 */
export function useOverviewFeed(enabled = true): OverviewFeed {
  const [feed] = useState(() => new OverviewFeed());

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    // The answer to the first query may arrive after an event that is newer
    // than it; once an event has been seen, the answer is stale.
    let eventSeen = false;

    invoke<Overview>("sync_overview", {}).then((answer) => {
      if (!gone && !eventSeen) feed.set(answer);
    }, ignore);

    const subscription = listen<Overview>("sync:overview", (payload) => {
      if (gone) return;
      eventSeen = true;
      feed.set(payload);
    });

    return () => {
      gone = true;
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, [feed, enabled]);

  return feed;
}

/**
 * The latest overview, or null until the first one arrives; one that differs
 * from the one given before only in `checkedAt` keeps the earlier object.
 * Reads `feed` when given (the main screen shares one), else follows the
 * overview itself.
 */
export function useOverview(feed?: OverviewFeed | null): Overview | null {
  const own = useOverviewFeed(!feed);
  const source = feed ?? own;
  return useSyncExternalStore(source.subscribe, source.shown);
}

/**
 * `value` while the window is shown; while it is hidden, the value it had when
 * it was last shown. The overview moves with every file the engine syncs, all
 * day, mostly while nobody looks: following it in a hidden window only drew
 * the status card and the sidebar again for every file, for nobody.
 */
export function useHeldWhileHidden<T>(value: T, visible: boolean): T {
  const held = useRef(value);
  if (visible) held.current = value;
  return held.current;
}

/** Delays of the two refreshes after the last "sync:changed" of a burst. */
export const REFRESH_DELAYS_MS = [800, 4_000] as const;

/**
 * Reruns `refresh` 800 ms and 4,000 ms after the last "sync:changed" event of
 * a burst, while `enabled` holds.
 */
export function useSyncChangedRefresh(refresh: () => unknown, enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    let timers: ReturnType<typeof setTimeout>[] = [];
    const cancel = () => {
      for (const timer of timers) clearTimeout(timer);
      timers = [];
    };

    const subscription = listen<null>("sync:changed", () => {
      if (gone) return;
      cancel();
      timers = REFRESH_DELAYS_MS.map((delay) => setTimeout(refresh, delay));
    });

    return () => {
      gone = true;
      cancel();
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, [refresh, enabled]);
}

export function syncTogglePause(): Promise<null> {
  return invoke("sync_toggle_pause", {});
}

export function openSyncedFile(path: string): Promise<null> {
  return invoke("open_synced_file", { path });
}

export function revealSyncedFile(path: string): Promise<null> {
  return invoke("reveal_synced_file", { path });
}

/** Opens a folder in the file manager; no path means the folder root. */
export function openSyncFolder(path?: string | null): Promise<null> {
  return invoke("open_sync_folder", { path: path ?? null });
}

export function listProblems(): Promise<Problem[]> {
  return invoke("list_problems", {});
}

/** Lists one folder; "" is the folder root. */
export function listFolder(path: string): Promise<Entry[]> {
  return invoke("list_folder", { path });
}

export function deleteSyncedFiles(paths: string[]): Promise<number> {
  return invoke("delete_synced_files", { paths });
}

export function planMoves(paths: string[], into: string): Promise<MovePlan[]> {
  return invoke("plan_moves", { paths, into });
}

export function executeMoves(plan: MovePlan[]): Promise<number> {
  return invoke("execute_moves", { plan });
}

export function importFiles(into: string, sources: string[]): Promise<string[]> {
  return invoke("import_files", { into, sources });
}
