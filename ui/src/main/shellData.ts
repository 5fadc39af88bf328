// The data several views share, kept by the main screen while it is shown.
import { useCallback, useEffect, useRef } from "react";
import { reportSyncProblem } from "../firm/analytics";
import { getClientMailSetting, getWaitingNotices, type PendingNotice } from "../firm/api";
import { markFiles } from "../shared/fileStatus";
import { uiLog } from "../ipc/ipcBridge";
import { usePoll, type PollTicket } from "../ipc/poll";
import { listFolder, listProblems } from "../ipc/syncBridge";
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
 * Hands a request's answer or failure on only while its poll may still show
 * it: the owner is shown and no later run's answer has been shown, so that a
 * slow older answer never replaces a newer one.
 */
function answerIfCurrent<T>(
  ticket: PollTicket,
  request: Promise<T>,
  onAnswer: (value: T) => void,
  onFailure: (error: unknown) => void,
): void {
  request.then(
    (value) => {
      if (ticket.claim()) onAnswer(value);
    },
    (error: unknown) => {
      if (ticket.claim()) onFailure(error);
    },
  );
}

/** The client folders: the root listing, polled while visible, retried until it answers. */
export function useClientFolders(visible: boolean): Entry[] | null {
  const [clients, setClients] = useContentState<Entry[] | null>(null);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const again = useRef<() => void>(() => undefined);

  const load = useCallback(
    (ticket: PollTicket) => {
      if (retry.current !== null) clearTimeout(retry.current);
      retry.current = null;
      answerIfCurrent(
        ticket,
        listFolder(""),
        // The same folders again keep the list already shown: nothing is drawn again.
        (entries) => setClients(Array.isArray(entries) ? entries : []),
        () => {
          // Repeated until it answers, whether or not the window is visible.
          retry.current = setTimeout(again.current, CLIENTS_RETRY_MS);
        },
      );
    },
    [setClients],
  );

  useEffect(
    () => () => {
      if (retry.current !== null) clearTimeout(retry.current);
    },
    [],
  );
  again.current = usePoll(load, { interval: CLIENTS_POLL_MS, enabled: visible, afterSyncChanges: true });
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

  const load = useCallback(
    (ticket: PollTicket) =>
      answerIfCurrent(
        ticket,
        getWaitingNotices(),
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
      ),
    [onSessionExpired, setWaiting, judgePace],
  );

  const reload = usePoll(load, {
    interval: arrivals > 0 ? WAITING_POLL_ARRIVALS_MS : paced,
    enabled: visible,
    afterSyncChanges: true,
  });
  return { waiting, reload };
}

/** Whether the firm sends e-mails to its clients: null until the first answer. */
export function useClientMail(visible: boolean, onSessionExpired: () => void): boolean | null {
  const [enabled, setEnabled] = useContentState<boolean | null>(null);
  const load = useCallback(
    (ticket: PollTicket) =>
      answerIfCurrent(
        ticket,
        getClientMailSetting(),
        (setting) => setEnabled(setting?.enabled === true),
        (error) => {
          if (isSessionExpired(error)) onSessionExpired();
        },
      ),
    [onSessionExpired, setEnabled],
  );
  usePoll(load, { interval: CLIENT_MAIL_POLL_MS, enabled: visible });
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
