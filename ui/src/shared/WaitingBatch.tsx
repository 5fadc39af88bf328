// One client's batch of new files that the firm server will announce in one
// e-mail when it is due: a live countdown, a send-now button whose fill shows
// the time gone by, and the files with their actions. The flows behind the
// buttons belong to the main screen; the batch only says what is asked.
import { Pause, Send } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useWindowShown } from "../ipc/ipcBridge";
import { sameContent } from "../ipc/sameContent";
import { failureText } from "../ipc/transport";
import { openSyncedFile, revealSyncedFile } from "../ipc/syncBridge";
import { fillTemplate, TextCatalog } from "../text/catalog";
import type { PendingNotice } from "./flows";
import { FileRow } from "./FileRow";
import { heldStatus, scheduledStatus, sendingStatus, type FileStatus } from "./fileStatus";
import { clientOf, parentSegments } from "./paths";
import { countdownText, departureText } from "./clock";

/** How often a shown batch reads the clock again. */
export const BATCH_TICK_MS = 1_000;

/** A file on its way to the client's folder, shown under the batch. */
export interface ArrivingFile {
  path: string;
  status: FileStatus;
}

export interface WaitingBatchProps {
  /** The batch, or null when only arriving files are shown. */
  batch: PendingNotice | null;
  arriving?: readonly ArrivingFile[];
  showClient: boolean;
  /** The main screen is sending this batch now. */
  sending: boolean;
  onSendNow: (batch: PendingNotice) => void;
  onPause: (batch: PendingNotice) => void;
  onExclude: (batch: PendingNotice, fileId: string) => void;
  onDelete: (path: string) => void;
  onMessage: (text: string) => void;
  /** The time column's text for a date-time text. */
  timeOf: (when: string) => string;
}

/** A date-time text as milliseconds; 0 for none or a text that is no time. */
function timeValue(text: string | null | undefined): number {
  if (!text) return 0;
  const value = Date.parse(text);
  return Number.isNaN(value) ? 0 : value;
}

export interface BatchState {
  client: string;
  held: boolean;
  due: number;
  going: boolean;
  /** Share of the waiting time gone by, 0..1. */
  progress: number;
  rowStatus: FileStatus;
  /** The status line under the title. */
  line: string;
}

/** Everything the batch shows that follows the clock and the main screen's send. */
export function batchState(
  batch: PendingNotice | null,
  arriving: readonly ArrivingFile[],
  sending: boolean,
  now: number,
): BatchState {
  const firstPath = batch?.files[0]?.path ?? arriving[0]?.path;
  const client = (firstPath !== undefined ? clientOf(firstPath) : null) ?? "";
  const held = batch ? timeValue(batch.pausedUntil) > now : false;
  const due = batch ? timeValue(batch.dueAt) : 0;
  const started = batch ? timeValue(batch.startedAt) : 0;
  const going = batch !== null && (sending || (!held && now >= due));

  let progress = 0;
  if (batch && !held) {
    if (going) progress = 1;
    else progress = Math.min(1, Math.max(0, (now - started) / Math.max(1, due - started)));
  }

  const rowStatus = going ? sendingStatus : held ? heldStatus : scheduledStatus;

  let line: string;
  const countdown = countdownText(due, now);
  if (!batch) line = TextCatalog.waiting.preparing;
  else if (held) line = fillTemplate(TextCatalog.waiting.paused, { when: departureText(due, now) });
  else if (going || countdown === null) line = TextCatalog.waiting.sendingNow;
  else line = fillTemplate(TextCatalog.waiting.leaves, { when: countdown });

  return { client, held, due, going, progress, rowStatus, line };
}

/** The element id of a batch's title or row: "waiting-" and the URI-encoded key. */
export function waitingId(key: string): string {
  return "waiting-" + encodeURIComponent(key);
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

/** The folders below the client folder and who added the file, as one line. */
function secondaryLine(path: string, addedBy?: string | null): string | undefined {
  const folders = parentSegments(path).slice(1).join(" › ");
  const text = [folders, addedBy ?? ""].filter((part) => part !== "").join(" · ");
  return text === "" ? undefined : text;
}

export interface SendNowButtonProps {
  progress: number;
  going: boolean;
  onClick: () => void;
}

export function SendNowButton({ progress, going, onClick }: SendNowButtonProps) {
  const share = Math.min(1, Math.max(0, Number.isFinite(progress) ? progress : 0));
  const label = going ? TextCatalog.waiting.sendingButton : TextCatalog.file.sendNow;
  return (
    <button
      type="button"
      // Named by its label alone: the hidden progress bar inside has a name of its own.
      aria-label={label}
      disabled={going}
      onClick={onClick}
      className={
        "relative inline-flex h-7 min-w-24 shrink-0 items-center justify-center gap-1.5 overflow-hidden " +
        "rounded-md border border-line-strong bg-raised px-2.5 text-[12px] font-medium text-ink " +
        "enabled:hover:bg-hover disabled:cursor-not-allowed"
      }
    >
      <span
        aria-hidden="true"
        data-part="fill"
        className="pointer-events-none absolute inset-y-0 left-0 w-full origin-left bg-tone-info/20 transition-transform duration-1000 ease-linear"
        style={{ transform: `scaleX(${share})` }}
      />
      <span
        role="progressbar"
        aria-label={TextCatalog.waiting.progressLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(share * 100)}
        className="sr-only"
      />
      <Send size={14} aria-hidden="true" className={"relative text-accent" + (going ? " animate-status-pulse" : "")} />
      <span className="relative">{label}</span>
    </button>
  );
}

export function WaitingBatch({
  batch,
  arriving = [],
  showClient,
  sending,
  onSendNow,
  onPause,
  onExclude,
  onDelete,
  onMessage,
  timeOf,
}: WaitingBatchProps) {
  const [now, setNow] = useState(() => Date.now());
  const state = batchState(batch, arriving, sending, now);
  const drawn = useRef(state);
  drawn.current = state;
  const inputs = useRef({ batch, arriving, sending });
  inputs.current = { batch, arriving, sending };
  // The clock runs while someone can see it, and draws again only when
  // something shown follows it: a held batch, or one being sent, stays put.
  const visible = useWindowShown();
  useEffect(() => {
    if (!visible) return;
    const tick = () => {
      const at = Date.now();
      const { batch: current, arriving: files, sending: going } = inputs.current;
      if (!sameContent(batchState(current, files, going, at), drawn.current)) setNow(at);
    };
    tick();
    const timer = setInterval(tick, BATCH_TICK_MS);
    return () => clearInterval(timer);
  }, [visible]);

  const title = showClient
    ? fillTemplate(TextCatalog.waiting.titleClient, { client: state.client })
    : TextCatalog.waiting.title;
  // Element ids hold no white space (a client name may), or the section's
  // label reference would name several elements: the key is URI-encoded.
  const titleId = waitingId(batch ? batch.workspaceId : state.client);

  const open = (path: string) => () => {
    openSyncedFile(path).catch((reason) => onMessage(failureText(reason)));
  };
  const reveal = (path: string) => () => {
    revealSyncedFile(path).catch((reason) => onMessage(failureText(reason)));
  };

  const batchPaths = new Set(batch ? batch.files.map((file) => file.path) : []);
  const extra = arriving.filter((item) => !batchPaths.has(item.path));

  return (
    // A group of rows of the file list it sits in: a heading row with the
    // batch's own buttons in its cells, then the files.
    <div role="rowgroup" aria-labelledby={titleId} className="my-2 rounded-lg bg-tone-info-bg/60 pb-1" data-workspace={batch?.workspaceId}>
      <div role="row" className="flex min-h-11 items-center gap-2 px-3 py-1.5">
        <div role="gridcell" className="min-w-0 flex-1">
          <h3 id={titleId} className="truncate text-[13px] font-semibold text-ink">
            {title}
          </h3>
          <p className="truncate text-[12px] tabular-nums text-tone-info" data-part="status-line">
            {state.line}
          </p>
        </div>
        {batch && !state.held && !state.going ? (
          <div role="gridcell" className="shrink-0">
            <button
              type="button"
              onClick={() => onPause(batch)}
              className="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md px-2 text-[12px] font-medium text-body hover:bg-hover hover:text-ink"
            >
              <Pause size={14} aria-hidden="true" />
              {TextCatalog.waiting.pause}
            </button>
          </div>
        ) : null}
        {batch ? (
          <div role="gridcell" className="shrink-0">
            <SendNowButton progress={state.progress} going={state.going} onClick={() => onSendNow(batch)} />
          </div>
        ) : null}
      </div>
      <div>
        {batch
          ? batch.files.map((file) => (
              <FileRow
                key={"f:" + file.fileId}
                id={waitingId(file.fileId)}
                name={lastSegment(file.path)}
                secondary={secondaryLine(file.path, file.addedBy)}
                status={state.rowStatus}
                time={file.addedAt ? timeOf(file.addedAt) : ""}
                selected={false}
                onOpen={open(file.path)}
                onReveal={reveal(file.path)}
                onExclude={state.going ? undefined : () => onExclude(batch, file.fileId)}
                onDelete={state.going ? undefined : () => onDelete(file.path)}
              />
            ))
          : null}
        {extra.map((item) => (
          <FileRow
            key={"p:" + item.path}
            id={waitingId(item.path)}
            name={lastSegment(item.path)}
            secondary={secondaryLine(item.path)}
            status={item.status}
            time=""
            selected={false}
            onOpen={open(item.path)}
            onReveal={reveal(item.path)}
            onDelete={state.going ? undefined : () => onDelete(item.path)}
          />
        ))}
      </div>
    </div>
  );
}
