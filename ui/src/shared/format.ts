// Sizes and times as the file lists write them, for Catalan readers.
import { whenFirstUsed } from "../text/lazy";

const sizeNumber = whenFirstUsed(() => new Intl.NumberFormat("ca", { maximumFractionDigits: 1 }));

/** Bytes in powers of 1024 with at most one decimal: 1536 gives "1,5 kB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.max(0, Math.trunc(bytes))} B`;
  if (bytes < 1024 ** 2) return `${sizeNumber().format(bytes / 1024)} kB`;
  if (bytes < 1024 ** 3) return `${sizeNumber().format(bytes / 1024 ** 2)} MB`;
  return `${sizeNumber().format(bytes / 1024 ** 3)} GB`;
}

const clock = whenFirstUsed(() => new Intl.DateTimeFormat("ca", { hour: "2-digit", minute: "2-digit" }));
const dayMonth = whenFirstUsed(() => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }));
const dayMonthYear = whenFirstUsed(
  () => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short", year: "numeric" }),
);

/** Today: the hour; this year: day and month; before: day, month and year. */
export function formatWhen(ms: number, now: number = Date.now()): string {
  const when = new Date(ms);
  const today = new Date(now);
  if (when.getFullYear() !== today.getFullYear()) return dayMonthYear().format(when);
  if (when.getMonth() === today.getMonth() && when.getDate() === today.getDate()) return clock().format(when);
  return dayMonth().format(when);
}
