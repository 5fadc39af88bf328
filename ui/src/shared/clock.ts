// Time texts of the activity list and of the waiting batches. Every calendar
// comparison uses the computer's own time zone, as the user reads the clock.
import { fillTemplate, TextCatalog } from "../text/catalog";
import { whenFirstUsed } from "../text/lazy";

/** From this much time left on, a batch names its departure time instead of counting down. */
export const CLOCK_SWITCH_MS = 3_600_000;

const hourMinute = whenFirstUsed(
  () => new Intl.DateTimeFormat("ca", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
);
const dayShortMonth = whenFirstUsed(() => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }));
const weekdayDayMonth = whenFirstUsed(
  () => new Intl.DateTimeFormat("ca", { weekday: "long", day: "numeric", month: "long" }),
);

function sameCalendarDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Hour and minute, two digits each ("09:05"); empty for a text that is no time. */
export function clockTime(when: string | number | Date): string {
  const date = new Date(when);
  return Number.isNaN(date.getTime()) ? "" : hourMinute().format(date);
}

/** When a batch leaves: "cap a les 09:05", or with its day when that is not today. */
export function departureText(due: number, now: number): string {
  const dueDate = new Date(due);
  const time = hourMinute().format(dueDate);
  if (sameCalendarDay(dueDate, new Date(now))) return fillTemplate(TextCatalog.waiting.at, { time });
  return fillTemplate(TextCatalog.waiting.atDay, { date: dayShortMonth().format(dueDate), time });
}

/**
 * The countdown of a batch: "d’aquí a 2:06" under an hour (whole seconds,
 * rounded up), its departure time from an hour on, none once due.
 */
export function countdownText(due: number, now: number): string | null {
  const left = due - now;
  if (!(left > 0)) return null;
  if (left >= CLOCK_SWITCH_MS) return departureText(due, now);
  const seconds = Math.ceil(left / 1000);
  const clock = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
  return fillTemplate(TextCatalog.waiting.inClock, { time: clock });
}

/** "Avui", "Ahir", or the weekday, day and month in full with a capital first letter. */
export function dayLabel(when: string | number | Date, now: number): string {
  const date = new Date(when);
  if (Number.isNaN(date.getTime())) return "";
  const today = new Date(now);
  if (sameCalendarDay(date, today)) return TextCatalog.recents.today;
  // Yesterday by the calendar, not 24 hours back: days around a clock change
  // are 23 or 25 hours long.
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameCalendarDay(date, yesterday)) return TextCatalog.recents.yesterday;
  const text = weekdayDayMonth().format(date);
  return text.charAt(0).toLocaleUpperCase("ca") + text.slice(1);
}

export interface DayGroup<T> {
  label: string;
  items: T[];
}

/**
 * Consecutive items with the same day label form one group; the order of the
 * items is kept, so a day that comes back after another one starts a new group.
 */
export function groupByDay<T>(items: readonly T[], when: (item: T) => string, now: number): DayGroup<T>[] {
  const groups: DayGroup<T>[] = [];
  for (const item of items) {
    const label = dayLabel(when(item), now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.items.push(item);
    else groups.push({ label, items: [item] });
  }
  return groups;
}
