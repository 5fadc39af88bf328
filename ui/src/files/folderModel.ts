// What the folder view shows, worked out without React: the listing and the
// server's notice states it asks for, the files that arrived while the view
// was open, the archived subfolders merged into the listing, every row's
// status, how often to poll, and which rows a long list draws. FolderView.tsx
// draws it and wires it to the clock, the polls and the user's hands.
import { getServerStatus, type ArchivedFolder, type ArchivePolicy, type ServerFileStatus } from "../firm/api";
import { isSessionExpired } from "../firm/client";
import { problemKind } from "../ipc/hostError";
import { uiLog } from "../ipc/ipcBridge";
import type { PollTicket } from "../ipc/poll";
import { listFolder } from "../ipc/syncBridge";
import { failureText } from "../ipc/transport";
import type { Entry } from "../ipc/types";
import { activeAvailability, archivedList } from "../shared/archivePolicy";
import {
  deriveFileStatus,
  folderStatus,
  recentlyMailed,
  scheduledStatus,
  withSendingMark,
  type FileStatus,
} from "../shared/fileStatus";
import type { NotifyTarget, PendingNotice } from "../shared/flows";
import { formatSize, formatWhen } from "../shared/format";
import { clientOf } from "../shared/paths";
import { statusChangesAt } from "../shared/redrawAt";
import type { ArrivingFile } from "../shared/WaitingBatch";
import { TextCatalog } from "../text/catalog";
import { whenFirstUsed } from "../text/lazy";

export const POLL_MS = 30_000;
export const SENDING_POLL_MS = 3_000;
export const ARRIVALS_POLL_MS = 1_500;
export const MAX_STATUS_PATHS = 500;
export const ARRIVAL_MS = 90_000;
export const SLOW_LISTING_MS = 5_000;
export const LISTING_WAIT_LOG_MS = 10_000;
export const ROW_HEIGHT = 46;
/** Longer lists draw only the rows in and near the visible part. */
export const VIRTUAL_FROM_ROWS = 200;
export const OVERSCAN_ROWS = 12;
/** The drawn window of a long list moves by this many rows at a time. */
export const DRAW_STEP_ROWS = 4;
/** Rows drawn before the list has been measured: enough to fill a tall window's first frame. */
export const FIRST_DRAWN_ROWS = 32;
export const LIST_SIDE_PADDING = 12;

/** The outcome of the last listing of one folder. */
export interface Listing {
  path: string;
  /** Null while the first listing of the path loads. */
  entries: Entry[] | null;
  failed: boolean;
  /** Why the folder cannot exist on this computer, when the back end says so. */
  problemKind: string | null;
}

export type ServerStatuses = Record<string, ServerFileStatus>;

export interface Row {
  entry: Entry;
  status: FileStatus | null;
  notify: NotifyTarget | null;
  server: ServerFileStatus | undefined;
  archived: ArchivedFolder | undefined;
  available: boolean;
}

export function loadingListing(path: string): Listing {
  return { path, entries: null, failed: false, problemKind: null };
}

export function segmentsOf(path: string): string[] {
  return path.split("/").filter((segment) => segment !== "");
}

/** The folder above `path`: "/" for a top-level folder. */
export function parentOf(path: string): string {
  return "/" + segmentsOf(path).slice(0, -1).join("/");
}

export function timeOfDate(text: string | null | undefined): number | null {
  if (!text) return null;
  const value = Date.parse(text);
  return Number.isNaN(value) ? null : value;
}

// ---- the listing ------------------------------------------------------------

/**
 * Which files of one folder appeared while the view was open. The first
 * listing of a path only sets what was there; a file that a later listing
 * adds is remembered with the time it was first seen.
 */
export class ArrivalMemory {
  private previous: Set<string> | null = null;
  private seen = new Map<string, number>();

  /** Forgets everything: the view shows another folder. */
  reset(): void {
    this.previous = null;
    this.seen = new Map();
  }

  /** Takes a listing's entries in. */
  record(entries: readonly Entry[], now: number): void {
    const listed = new Set(entries.map((entry) => entry.path));
    // Only files seen within the arrival window still count; the others are
    // forgotten, so that a folder that keeps receiving files does not make
    // this map grow for as long as the view stays open.
    for (const [path, at] of this.seen) {
      if (!listed.has(path) || now - at >= ARRIVAL_MS) this.seen.delete(path);
    }
    if (this.previous) {
      for (const entry of entries) {
        if (!entry.isDir && !this.previous.has(entry.path)) this.seen.set(entry.path, now);
      }
    }
    this.previous = listed;
  }

  /** When the file was first seen, if it appeared within the arrival window. */
  seenAt(path: string): number | undefined {
    return this.seen.get(path);
  }
}

/** The files whose notice state the server is asked for: the first 500 on this computer. */
export function statusPaths(entries: readonly Entry[]): string[] {
  return entries
    .filter((entry) => !entry.isDir && !entry.incoming)
    .slice(0, MAX_STATUS_PATHS)
    .map((entry) => entry.path);
}

/** A listing that failed: the rows of an earlier listing of the same path stay. */
export function failedListing(shown: Listing, path: string, error: unknown): Listing {
  return { path, entries: shown.path === path ? shown.entries : null, failed: true, problemKind: problemKind(error) };
}

/** Where one listing's outcome goes. */
export interface ListingSink {
  showListing(next: Listing | ((shown: Listing) => Listing)): void;
  showStatuses(path: string, items: ServerStatuses): void;
  onSessionExpired(): void;
}

/**
 * Lists `path`, then asks the server about its files. Slow and failed
 * listings are logged; an answer goes to `sink` only while the poll's ticket
 * allows it.
 */
export async function runListing(path: string, ticket: PollTicket, memory: ArrivalMemory, sink: ListingSink): Promise<void> {
  const begin = Date.now();
  const waitLog = setTimeout(() => void uiLog("warn", "folder: listing has not answered after 10 s"), LISTING_WAIT_LOG_MS);
  let result: Entry[];
  try {
    result = await listFolder(path);
  } catch (error) {
    clearTimeout(waitLog);
    void uiLog("warn", `folder: listing failed after ${Date.now() - begin} ms: ${failureText(error)}`);
    if (!ticket.claim("listing")) return;
    sink.showListing((shown) => failedListing(shown, path, error));
    return;
  }
  clearTimeout(waitLog);
  const took = Date.now() - begin;
  if (took > SLOW_LISTING_MS) void uiLog("warn", `folder: listing took ${took} ms`);
  if (!ticket.claim("listing")) return;

  memory.record(result, Date.now());
  // The same entries again keep the listing shown: nothing is drawn again.
  sink.showListing({ path, entries: result, failed: false, problemKind: null });

  try {
    const items = await getServerStatus(statusPaths(result));
    if (ticket.claim("status")) sink.showStatuses(path, items);
  } catch (error) {
    if (isSessionExpired(error)) sink.onSessionExpired();
  }
}

// ---- what the view shows -------------------------------------------------------

/** The waiting batch of the client whose folder is open; none at the root or with client mail not on. */
export function batchFor(
  waiting: readonly PendingNotice[],
  clientMailEnabled: boolean | null,
  segments: readonly string[],
): PendingNotice | null {
  if (clientMailEnabled !== true || segments.length === 0) return null;
  return waiting.find((notice) => notice.files.length > 0 && clientOf(notice.files[0].path) === segments[0]) ?? null;
}

const nameOrder = whenFirstUsed(() => new Intl.Collator(undefined));

/** Folders first, then names without regard to case, in the locale's order. */
export function compareEntries(a: Entry, b: Entry): number {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
  return nameOrder().compare(a.name.toLowerCase(), b.name.toLowerCase());
}

/**
 * The listing with the policy's archived subfolders of `path` that it lacks.
 * With such folders the whole list is sorted again; without, it keeps the
 * back end's order.
 */
export function withArchivedFolders(entries: Entry[], policy: ArchivePolicy | null | undefined, path: string): Entry[] {
  const archived = archivedList(policy);
  if (archived.length === 0) return entries;
  const key = segmentsOf(path).length === 0 ? "" : path.replace(/\/+$/, "");
  const listed = new Set(entries.map((entry) => entry.path));
  const extras: Entry[] = archived
    .filter((folder) => folder.path.slice(0, folder.path.lastIndexOf("/")) === key && !listed.has(folder.path))
    .map((folder) => ({
      name: folder.path.slice(folder.path.lastIndexOf("/") + 1),
      path: folder.path,
      isDir: true,
      size: 0,
      modifiedMs: 0,
      incoming: false,
      local: { kind: "synced" },
    }));
  if (extras.length === 0) return entries;
  return [...entries, ...extras].sort(compareEntries);
}

export interface ArrivalInput {
  entries: readonly Entry[] | null;
  serverStatus: ServerStatuses;
  batchPaths: ReadonlySet<string>;
  memory: ArrivalMemory;
  syncPaused: boolean;
  clientMailEnabled: boolean | null;
  atRoot: boolean;
  now: number;
}

/**
 * The files on their way to the client's notice that no batch holds yet:
 * those the server holds as pending or has just registered, and those it
 * does not know yet that are being sent or appeared within 90 s.
 */
export function findArrivals(input: ArrivalInput): ArrivingFile[] {
  const { entries, serverStatus, batchPaths, memory, now } = input;
  if (input.syncPaused || input.clientMailEnabled !== true || input.atRoot || !entries) return [];
  const found: ArrivingFile[] = [];
  for (const entry of entries) {
    if (entry.isDir || entry.incoming || entry.local.kind === "conflict" || batchPaths.has(entry.path)) continue;
    const server = serverStatus[entry.path];
    const uploading = entry.local.kind === "uploading" || entry.local.kind === "waitingUpload";
    let arriving: boolean;
    if (server) {
      const added = timeOfDate(server.addedAt);
      arriving =
        server.notification?.state === "pending" || (!server.notification && added !== null && now - added < ARRIVAL_MS);
    } else {
      const seen = memory.seenAt(entry.path);
      arriving = uploading || (seen !== undefined && now - seen < ARRIVAL_MS);
    }
    if (arriving) {
      found.push({
        path: entry.path,
        status: uploading ? { key: "uploading", tone: "progress", canNotify: false } : scheduledStatus,
      });
    }
  }
  return found;
}

export interface RowInput {
  /** The listing with the archived subfolders. */
  entries: readonly Entry[] | null;
  serverStatus: ServerStatuses;
  policy: ArchivePolicy | null | undefined;
  syncPaused: boolean;
  clientMailEnabled: boolean | null;
  /** Files shown in the waiting section instead of among the rows. */
  hidden: ReadonlySet<string>;
  /** Whether a server file id carries the just-notified mark. */
  isMarked(fileId: string | undefined): boolean;
}

/** The rows, in listing order, each with its status and what it offers. */
export function buildRows(input: RowInput): Row[] {
  const { entries, serverStatus, policy, syncPaused, clientMailEnabled } = input;
  if (!entries) return [];
  const archivedByPath = new Map(archivedList(policy).map((folder) => [folder.path, folder]));
  const out: Row[] = [];
  for (const entry of entries) {
    if (input.hidden.has(entry.path)) continue;
    const server = entry.isDir ? undefined : serverStatus[entry.path];
    let status: FileStatus | null;
    let notify: NotifyTarget | null = null;
    if (entry.isDir) {
      status = folderStatus(entry.local);
    } else if (!server && syncPaused && !entry.incoming) {
      status = { key: "syncPaused", tone: "warning", canNotify: false };
    } else {
      status = withSendingMark(
        deriveFileStatus(
          entry.local,
          {
            action: "added",
            workspaceId: server ? server.workspaceId : "pending",
            notification: server?.notification ?? null,
            recipients: server?.emails ?? null,
            addedAt: server?.addedAt ?? null,
          },
          { clientMailEnabled: server ? clientMailEnabled : null },
        ),
        input.isMarked(server?.fileId),
      );
      if (status.canNotify && server?.workspaceId) {
        notify = { workspaceId: server.workspaceId, fileId: server.fileId, fileName: entry.name };
      }
    }
    const archived = entry.isDir ? archivedByPath.get(entry.path) : undefined;
    const available = archived ? Boolean(activeAvailability(policy, archived)) : false;
    out.push({ entry, status, notify, server, archived, available });
  }
  return out;
}

/** How often to list again: fast while files arrive, quicker while notices go out. */
export function pollInterval(arrivals: number, rows: readonly Row[]): number {
  if (arrivals > 0) return ARRIVALS_POLL_MS;
  const sending = rows.some(
    (row) => row.status?.key === "sending" || (row.status?.key === "sent" && recentlyMailed(row.server)),
  );
  return sending ? SENDING_POLL_MS : POLL_MS;
}

/** The moments after `now` when a file's status or arrival may change by the clock alone. */
export function clockMoments(
  entries: readonly Entry[] | null,
  serverStatus: ServerStatuses,
  memory: ArrivalMemory,
  now: number,
): (number | null)[] {
  const moments: (number | null)[] = [];
  for (const entry of entries ?? []) {
    if (entry.isDir) continue;
    const server = serverStatus[entry.path];
    if (server) {
      moments.push(statusChangesAt(server.addedAt, server.emails, now));
      const added = timeOfDate(server.addedAt);
      if (added !== null) moments.push(added + ARRIVAL_MS);
    } else {
      const seen = memory.seenAt(entry.path);
      if (seen !== undefined) moments.push(seen + ARRIVAL_MS);
    }
  }
  return moments;
}

/** The keys the selection may hold, in row order: every row but incoming items. */
export function selectableKeys(rows: readonly Row[]): string[] {
  return rows.filter((row) => !row.entry.incoming).map((row) => row.entry.path);
}

/** The selected files, in row order; selected folders are never counted, moved or deleted. */
export function selectedFiles(rows: readonly Row[], selected: ReadonlySet<string>): string[] {
  return rows.filter((row) => !row.entry.isDir && selected.has(row.entry.path)).map((row) => row.entry.path);
}

/** The second line of a row (drawn rows only: long lists draw few). */
export function rowSecondary({ entry, server, archived, available }: Row): string {
  if (entry.incoming) return TextCatalog.file.incoming;
  if (entry.isDir) return archived && !available ? formatSize(archived.sizeBytes) : "";
  return [formatSize(entry.size), server?.addedBy].filter((part) => part).join(" · ");
}

/** The time column: when the server registered the file, else its modification time. */
export function rowTime({ entry, server }: Row): string {
  const added = timeOfDate(server?.addedAt);
  if (added !== null) return formatWhen(added);
  return entry.modifiedMs !== 0 ? formatWhen(entry.modifiedMs) : "";
}

// ---- long lists ----------------------------------------------------------------

/**
 * Which rows a long list draws when its rows start `top` pixels above the
 * list's visible edge: those in view and a margin around them. The window moves in steps of a few rows, so that
 * scrolling draws the view again only when new rows come into reach; small
 * steps keep the rows created within one frame few (steps of 16 rows made
 * every such frame miss its paint while scrolling).
 */
export function drawnWindow(top: number, viewHeight: number): { first: number; last: number } {
  const first = Math.max(0, Math.floor((Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS) / DRAW_STEP_ROWS) * DRAW_STEP_ROWS);
  const last = Math.ceil((Math.ceil((top + viewHeight) / ROW_HEIGHT) + OVERSCAN_ROWS) / DRAW_STEP_ROWS) * DRAW_STEP_ROWS;
  return { first, last };
}

/** A rectangle in the list's content coordinates. */
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * The keys of the rows a marquee covers in a long list, found from the row
 * geometry rather than from drawn elements (most rows are not drawn).
 * `rowsTop` is where the first row starts, `listWidth` the list's inner width.
 */
export function keysInRect(rect: Rect, rows: readonly Row[], rowsTop: number, listWidth: number): string[] {
  const left = LIST_SIDE_PADDING;
  const right = listWidth - LIST_SIDE_PADDING;
  if (!(left < rect.left + rect.width && right > rect.left)) return [];
  const first = Math.max(0, Math.floor((rect.top - rowsTop) / ROW_HEIGHT));
  const last = Math.min(rows.length - 1, Math.ceil((rect.top + rect.height - rowsTop) / ROW_HEIGHT) - 1);
  const keys: string[] = [];
  for (let i = first; i <= last; i++) {
    const top = rowsTop + i * ROW_HEIGHT;
    if (top < rect.top + rect.height && top + ROW_HEIGHT > rect.top && !rows[i].entry.incoming) {
      keys.push(rows[i].entry.path);
    }
  }
  return keys;
}

/** The scroll position that brings row `index` into view at the nearest edge, or null when it is in view. */
export function scrollToShow(index: number, rowsTop: number, scrollTop: number, viewHeight: number): number | null {
  const top = rowsTop + index * ROW_HEIGHT;
  if (top < scrollTop) return top;
  if (top + ROW_HEIGHT > scrollTop + viewHeight) return top + ROW_HEIGHT - viewHeight;
  return null;
}
