// The status overview, the refresh after changes on disk, and the commands on
// the synchronised folder's files.
import { useEffect, useState } from "react";
import { invoke, listen } from "./transport";
import type { Entry, MovePlan, Overview, Problem } from "./types";

const ignore = () => undefined;

/** The latest overview, or null until the first one arrives. */
export function useOverview(): Overview | null {
  const [overview, setOverview] = useState<Overview | null>(null);

  useEffect(() => {
    let gone = false;
    // The answer to the first query may arrive after an event that is newer
    // than it; once an event has been seen, the answer is stale.
    let eventSeen = false;

    invoke<Overview>("sync_overview", {}).then((answer) => {
      if (!gone && !eventSeen) setOverview(answer);
    }, ignore);

    const subscription = listen<Overview>("sync:overview", (payload) => {
      if (gone) return;
      eventSeen = true;
      setOverview(payload);
    });

    return () => {
      gone = true;
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, []);

  return overview;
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
