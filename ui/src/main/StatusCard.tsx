import { CircleCheck, CirclePause, Clock, Pause, Play, RefreshCw, TriangleAlert, WifiOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { syncTogglePause } from "../ipc/syncBridge";
import type { Overview } from "../ipc/types";
import { toneText } from "../kit";
import { TextCatalog } from "../text/catalog";
import { logUnshown } from "./failure";
import { statusSummary, type StatusIcon } from "./statusSummary";
import type { ViewState } from "./viewState";

export interface StatusCardProps {
  overview: Overview | null;
  onNavigate: (view: ViewState) => void;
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

export function StatusCard({ overview, onNavigate }: StatusCardProps) {
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const timer = setInterval(() => setNow(Date.now()), STATUS_CLOCK_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);
  // A new overview is judged against the current time, not the last tick.
  useEffect(() => setNow(Date.now()), [overview]);

  const summary = statusSummary(overview, now);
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
          <span className="truncate" data-testid="status-word">
            {summary.word}
          </span>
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
