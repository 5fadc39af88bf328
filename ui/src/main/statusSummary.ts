// The status card's words for the synchronisation state.
import type { Overview } from "../ipc/types";
import type { Tone } from "../kit";
import { TextCatalog, fillTemplate, pluralText } from "../text/catalog";

export type StatusIcon = "clock" | "pause" | "arrows" | "offline" | "warning" | "check";

export interface StatusSummary {
  icon: StatusIcon;
  tone: Tone;
  word: string;
  /** Plain hint text, or the problems link. */
  hint: { kind: "text"; text: string } | { kind: "problems"; text: string } | null;
  /** Whether the icon turns (unless the user asked for reduced motion). */
  turning: boolean;
}

const T = TextCatalog.sync;

export function statusSummary(overview: Overview | null, now: number): StatusSummary {
  const plain = (text: string) => ({ kind: "text" as const, text });
  switch (overview?.state) {
    case undefined:
    case "starting":
      return { icon: "clock", tone: "neutral", word: T.starting, hint: null, turning: false };
    case "notSetUp":
      return { icon: "clock", tone: "neutral", word: T.notSetUp, hint: null, turning: false };
    case "paused":
      return { icon: "pause", tone: "neutral", word: T.paused, hint: plain(T.pausedHint), turning: false };
    case "connecting":
      return { icon: "arrows", tone: "neutral", word: T.connecting, hint: null, turning: true };
    case "offline":
      return { icon: "offline", tone: "warning", word: T.offline, hint: plain(T.offlineHint), turning: false };
    case "problems":
      return {
        icon: "warning",
        tone: "danger",
        word: pluralText(overview.problems, T.problemsOne, T.problemsMany),
        hint: { kind: "problems", text: T.problemsHint },
        turning: false,
      };
    case "syncing": {
      const remaining = overview.toDownload + overview.toUpload;
      return {
        icon: "arrows",
        tone: "progress",
        word: T.syncing,
        hint: remaining > 0 ? plain(pluralText(remaining, T.remainingOne, T.remainingMany)) : null,
        turning: true,
      };
    }
    case "upToDate": {
      const minutes = Math.floor((now - overview.checkedAt) / 60_000);
      return {
        icon: "check",
        tone: "brand",
        word: T.upToDate,
        hint: plain(minutes < 1 ? T.checkedNow : fillTemplate(T.checkedAgo, { n: minutes })),
        turning: false,
      };
    }
  }
}
