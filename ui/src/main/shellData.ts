// The data several views share, kept by the main screen while it is shown.
import { useCallback, useEffect, useRef } from "react";
import { reportSyncProblem } from "../firm/analytics";
import { getClientMailSetting, getWaitingNotices, type PendingNotice } from "../firm/api";
import { markFiles } from "../shared/fileStatus";
import { uiLog, usePolling } from "../ipc/ipcBridge";
import { listFolder, listProblems, useSyncChangedRefresh } from "../ipc/syncBridge";
import { useContentState } from "../ipc/sameContent";
import { failureText, invoke } from "../ipc/transport";
import type { Entry } from "../ipc/types";
import { TextCatalog } from "../text/catalog";
import { isSessionExpired } from "../firm/client";

export const CLIENTS_POLL_MS = 30_000;
export const CLIENTS_RETRY_MS = 2_000;
export const CLIENT_MAIL_POLL_MS = 60_000;
export const WAITING_POLL_ARRIVALS_MS = 1_500;
export const WAITING_POLL_DUE_MS = 2_000;
export const WAITING_POLL_IDLE_MS = 20_000;
/** A batch this close to its automatic sending is watched closely. */
export const WAITING_DUE_SOON_MS = 15_000;

/** How often the pending notices are asked for. */
export function waitingInterval(waiting: readonly PendingNotice[], arrivals: number, now: number): number {
  if (arrivals > 0) return WAITING_POLL_ARRIVALS_MS;
  const dueSoon = waiting.some((batch) => {
    if (batch.pausedUntil) return false;
    const due = Date.parse(batch.dueAt);
    return Number.isFinite(due) && due - now < WAITING_DUE_SOON_MS;
  });
  return dueSoon ? WAITING_POLL_DUE_MS : WAITING_POLL_IDLE_MS;
}

/** A callback that always calls the latest function given. */
export function useLatest<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...args: A) => ref.current(...args), []);
}

/**
 * Runs a request and hands its answer on only while it is the latest one of
 * its kind and the owner is still shown, so that a slow older answer never
 * replaces a newer one.
 */
function useLatestRequest() {
  const issued = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(<T,>(request: () => Promise<T>, onAnswer: (value: T) => void, onFailure: (error: unknown) => void) => {
    const mine = ++issued.current;
    const current = () => alive.current && issued.current === mine;
    request().then(
      (value) => {
        if (current()) onAnswer(value);
      },
      (error: unknown) => {
        if (current()) onFailure(error);
      },
    );
  }, []);
}

/** The client folders: the root listing, polled while visible, retried until it answers. */
export function useClientFolders(visible: boolean): Entry[] | null {
  const [clients, setClients] = useContentState<Entry[] | null>(null);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const run = useLatestRequest();

  const load = useCallback(() => {
    if (retry.current !== null) clearTimeout(retry.current);
    retry.current = null;
    run(
      () => listFolder(""),
      // The same folders again keep the list already shown: nothing is drawn again.
      (entries) => setClients(Array.isArray(entries) ? entries : []),
      () => {
        // Repeated until it answers, whether or not the window is visible.
        retry.current = setTimeout(load, CLIENTS_RETRY_MS);
      },
    );
  }, [run]);

  useEffect(
    () => () => {
      if (retry.current !== null) clearTimeout(retry.current);
    },
    [],
  );
  usePolling(load, CLIENTS_POLL_MS, visible);
  useSyncChangedRefresh(load, visible);
  return clients;
}

/** The firm's pending client notices; files that left the list carry the short mark. */
export function useWaitingNotices(
  visible: boolean,
  arrivals: number,
  onSessionExpired: () => void,
): { waiting: PendingNotice[]; reload: () => void } {
  const [waiting, setWaiting] = useContentState<PendingNotice[]>([]);
  const previous = useRef(new Set<string>());
  const run = useLatestRequest();
  // The pace the batches ask for, judged at each answer and each arrivals
  // report: an answer that repeats the list draws nothing, but a batch it
  // brings closer to its sending still quickens the polling.
  const latestBatches = useRef<PendingNotice[]>([]);
  const [paced, setPaced] = useContentState(WAITING_POLL_IDLE_MS);
  const judgePace = useCallback(
    () => setPaced(waitingInterval(latestBatches.current, 0, Date.now())),
    [setPaced],
  );
  useEffect(judgePace, [arrivals, judgePace]);

  const reload = useCallback(() => {
    run(
      () => getWaitingNotices(),
      (list) => {
        const batches = Array.isArray(list) ? list : [];
        const ids = new Set<string>();
        for (const batch of batches) for (const file of batch.files ?? []) ids.add(file.fileId);
        const left = [...previous.current].filter((id) => !ids.has(id));
        // Their rows show "sending" until the server's file status catches up.
        markFiles(left);
        previous.current = ids;
        latestBatches.current = batches;
        setWaiting(batches);
        judgePace();
      },
      (error) => {
        if (isSessionExpired(error)) onSessionExpired();
      },
    );
  }, [run, onSessionExpired, setWaiting, judgePace]);

  usePolling(reload, arrivals > 0 ? WAITING_POLL_ARRIVALS_MS : paced, visible);
  useSyncChangedRefresh(reload, visible);
  return { waiting, reload };
}

/** Whether the firm sends e-mails to its clients: null until the first answer. */
export function useClientMail(visible: boolean, onSessionExpired: () => void): boolean | null {
  const [enabled, setEnabled] = useContentState<boolean | null>(null);
  const run = useLatestRequest();
  const load = useCallback(() => {
    run(
      () => getClientMailSetting(),
      (setting) => setEnabled(setting?.enabled === true),
      (error) => {
        if (isSessionExpired(error)) onSessionExpired();
      },
    );
  }, [run, onSessionExpired]);
  usePolling(load, CLIENT_MAIL_POLL_MS, visible);
  return enabled;
}

/** Reports the kinds of the current problems whenever their count takes a new value other than 0. */
export function useProblemKinds(problems: number | undefined): void {
  const last = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (problems === undefined || problems === last.current) return;
    last.current = problems;
    if (problems === 0) return;
    listProblems().then(
      (list) => {
        for (const problem of Array.isArray(list) ? list : []) reportSyncProblem(problem.reason);
      },
      () => undefined,
    );
  }, [problems]);
}

export function windowTitle(firm: string): string {
  return firm ? `${TextCatalog.appName} · ${firm}` : TextCatalog.appName;
}

export function useWindowTitle(firm: string): void {
  useEffect(() => {
    invoke("set_window_title", { title: windowTitle(firm) }).catch((error: unknown) => {
      void uiLog("warn", `could not set the window title: ${failureText(error)}`);
    });
  }, [firm]);
}
