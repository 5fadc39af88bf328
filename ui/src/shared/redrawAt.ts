// Some of what the lists show follows the clock: a file counts as arriving
// for 90 s, a notice as about to leave for 2 min after the server registered
// it, a file as recently mailed for 3 min, and times of today read as a clock
// time until midnight. A poll that answers what is shown draws nothing, so
// the lists draw themselves again when the next of these moments comes.
import { useEffect, useReducer } from "react";
import { RECENTLY_MAILED_MS, SCHEDULED_GRACE_MS, type EmailDeliveryLike } from "./fileStatus";

/** Timers are set at most this far ahead; a later moment is waited for in steps. */
const LONGEST_WAIT_MS = 86_400_000;

/** A number that changes whenever the list must be drawn again, and the call that changes it. */
export function useRedrawVersion(): [number, () => void] {
  return useReducer((version: number) => version + 1, 0);
}

/** Calls `redraw` once the time `at` has come; nothing for null. */
export function useRedrawAt(at: number | null, redraw: () => void): void {
  useEffect(() => {
    if (at === null || !Number.isFinite(at)) return;
    const wait = Math.min(LONGEST_WAIT_MS, Math.max(0, at - Date.now()) + 1);
    const timer = setTimeout(redraw, wait);
    return () => clearTimeout(timer);
  }, [at, redraw]);
}

/** The earliest of the given moments that is still to come, or null. */
export function nextMoment(moments: Iterable<number | null | undefined>, now: number): number | null {
  let next: number | null = null;
  for (const moment of moments) {
    if (moment === null || moment === undefined || !Number.isFinite(moment) || moment <= now) continue;
    if (next === null || moment < next) next = moment;
  }
  return next;
}

/** The next local midnight after `now`: the day texts of the lists change then. */
export function nextMidnight(now: number): number {
  const date = new Date(now);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime();
}

/**
 * When the status of a file may change by time alone: the end of its notice's
 * grace after `addedAt`, or the end of its recent-mail window. Null when no
 * such moment is still to come.
 */
export function statusChangesAt(
  addedAt: string | null | undefined,
  emails: readonly EmailDeliveryLike[] | null | undefined,
  now: number,
): number | null {
  const added = addedAt ? Date.parse(addedAt) : Number.NaN;
  let newest = Number.NaN;
  for (const delivery of emails ?? []) {
    for (const mark of delivery.statuses ?? []) {
      const at = Date.parse(String(mark.timestamp));
      if (Number.isFinite(at) && !(at <= newest)) newest = at;
    }
  }
  return nextMoment([added + SCHEDULED_GRACE_MS, newest + RECENTLY_MAILED_MS], now);
}
