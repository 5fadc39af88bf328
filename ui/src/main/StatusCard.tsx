import { CircleCheck, CirclePause, Clock, Pause, Play, RefreshCw, TriangleAlert, WifiOff } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useWindowShown } from "../ipc/ipcBridge";
import { syncTogglePause, type OverviewFeed } from "../ipc/syncBridge";
import type { Overview } from "../ipc/types";
import { toneText } from "../kit";
import { TextCatalog } from "../text/catalog";
import { logUnshown } from "./failure";
import { statusSummary, type StatusIcon, type StatusSummary } from "./statusSummary";
import type { ViewState } from "./viewState";

export interface StatusCardProps {
  overview: Overview | null;
  onNavigate: (view: ViewState) => void;
  /**
   * The main screen's overview feed. Its newest overview may differ from
   * `overview` in `checkedAt` alone, which only this card shows.
   */
  feed?: OverviewFeed | null;
}

/** How often the card's clock ticks for the "checked n min ago" text. */
export const STATUS_CLOCK_MS = 30_000;

const ICONS = {
  clock: Clock,
  pause: CirclePause,
  arrows: RefreshCw,
  offline: WifiOff,
  warning: TriangleAlert,
  check: CircleCheck,
} satisfies Record<StatusIcon, unknown>;

function sameSummary(a: StatusSummary, b: StatusSummary): boolean {
  return (
    a.icon === b.icon &&
    a.tone === b.tone &&
    a.word === b.word &&
    a.turning === b.turning &&
    a.hint?.kind === b.hint?.kind &&
    a.hint?.text === b.hint?.text
  );
}

/**
 * The card's summary, recomputed at every new overview and every tick of its
 * clock, and drawn again only when a text of it changes: an overview that
 * only moves `checkedAt` and a tick within the same minute draw nothing.
 * The clock and the feed are not followed while the window is hidden; the
 * card catches up when it is shown.
 */
function useCardSummary(overview: Overview | null, feed: OverviewFeed | null | undefined): StatusSummary {
  const visible = useWindowShown();
  const source = useRef<() => Overview | null>(() => overview);
  source.current = feed ? feed.latest : () => overview;
  const [summary, setSummary] = useState(() => statusSummary(source.current(), Date.now()));
  const shown = useRef(summary);

  const recompute = useCallback(() => {
    // A new overview is judged against the current time, not the last tick.
    const next = statusSummary(source.current(), Date.now());
    if (sameSummary(shown.current, next)) return;
    shown.current = next;
    setSummary(next);
  }, []);

  useLayoutEffect(recompute, [overview, feed, recompute]);
  useEffect(() => (visible ? feed?.subscribe(recompute) : undefined), [feed, recompute, visible]);
  useEffect(() => {
    if (!visible) return;
    recompute();
    const timer = setInterval(recompute, STATUS_CLOCK_MS);
    return () => clearInterval(timer);
  }, [visible, recompute]);

  return summary;
}

export function StatusCard({ overview, onNavigate, feed }: StatusCardProps) {
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const summary = useCardSummary(overview, feed);
  const Icon = ICONS[summary.icon];
  const paused = overview?.state === "paused";
  const showToggle = overview !== null && overview.state !== "notSetUp" && overview.state !== "starting";
  const toggleLabel = paused ? TextCatalog.sync.resume : TextCatalog.sync.pause;
  const currentFile = overview?.state === "syncing" && overview.currentFile ? overview.currentFile : null;

  const toggle = () => {
    setBusy(true);
    // A failure shows nothing here; it is only logged.
    syncTogglePause().catch(logUnshown).finally(() => {
      if (alive.current) setBusy(false);
    });
  };

  return (
    <div className="flex items-center gap-2 border-t border-line py-3 pr-2.5 pl-4" data-testid="status-card">
      <div className="min-w-0 flex-1" role="status" aria-live="polite">
        <div className={`flex items-center gap-2 text-[12px] font-semibold ${toneText(summary.tone)}`}>
          <Icon
            size={16}
            aria-hidden="true"
            className={`shrink-0 ${summary.turning ? "motion-safe:animate-spin" : ""}`}
          />
          {/* A block, not a span: WebKitGTK leaves a span's text out of the accessibility tree
              when the span is a flex item, and a screen reader would not hear the state. */}
          <div className="min-w-0 truncate" data-testid="status-word">
            {summary.word}
          </div>
        </div>
        {summary.hint?.kind === "problems" ? (
          <button
            type="button"
            onClick={() => onNavigate({ kind: "problems" })}
            className="ml-6 text-[11px] font-medium text-ink underline decoration-line-strong underline-offset-2 hover:decoration-ink"
          >
            {summary.hint.text}
          </button>
        ) : summary.hint ? (
          <div className="ml-6 text-[11px] text-muted" data-testid="status-hint">
            {summary.hint.text}
          </div>
        ) : null}
        {currentFile ? (
          <div className="ml-6 truncate text-[11px] text-muted" title={currentFile}>
            {currentFile}
          </div>
        ) : null}
      </div>
      {showToggle ? (
        <button
          type="button"
          onClick={toggle}
          disabled={busy}
          title={toggleLabel}
          aria-label={toggleLabel}
          className="inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink disabled:opacity-50"
        >
          {paused ? <Play size={16} aria-hidden="true" /> : <Pause size={16} aria-hidden="true" />}
        </button>
      ) : null}
    </div>
  );
}
