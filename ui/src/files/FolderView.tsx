// The browser of one folder of the synchronised folder: what is on disk with
// its synchronisation state, the firm server's notice state of every file,
// the files on their way to the client's e-mail notice, the archived
// subfolders, selection, and files dropped from the desktop.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent,
} from "react";
import { ArrowRight, Download, FolderOpen, Pause, Trash, X } from "lucide-react";
import { uiLog } from "../ipc/ipcBridge";
import { usePoll, type PollTicket } from "../ipc/poll";
import {
  importFiles,
  listFolder,
  openSyncedFile,
  openSyncFolder,
  revealSyncedFile,
  syncTogglePause,
} from "../ipc/syncBridge";
import { problemKind } from "../ipc/hostError";
import { useContentState } from "../ipc/sameContent";
import { failureText, listen } from "../ipc/transport";
import type { Entry } from "../ipc/types";
import { Button, EmptyState } from "../kit";
import { dragRegion } from "../kit/dragRegion";
import { fillTemplate, pluralText, problemReasonText, TextCatalog } from "../text/catalog";
import { whenFirstUsed } from "../text/lazy";
import { getServerStatus, type ServerFileStatus } from "../firm/api";
import { SessionExpiredError } from "../firm/client";
import type {
  DeleteHandler,
  ExcludeHandler,
  MessageHandler,
  MoveHandler,
  NotifyHandler,
  NotifyTarget,
  PauseNoticeHandler,
  PendingNotice,
  SendNowHandler,
} from "../shared/flows";
import type { ArchivedFolder } from "../firm/api";
import { activeAvailability, archivedFolderAt, useArchiveState, type ArchiveHandle } from "../shared/archivePolicy";
import { ArchiveBar } from "../shared/ArchiveBar";
import { Breadcrumb } from "../shared/Breadcrumb";
import { WaitingBatch, type ArrivingFile } from "../shared/WaitingBatch";
import {
  deriveFileStatus,
  folderStatus,
  isMarked,
  recentlyMailed,
  scheduledStatus,
  useNoticeMarks,
  withSendingMark,
  type FileStatus,
} from "../shared/fileStatus";
import { FileRow } from "../shared/FileRow";
import { formatSize, formatWhen } from "../shared/format";
import { clientOf, entryElementId } from "../shared/paths";
import { nextMidnight, nextMoment, statusChangesAt, useRedrawAt, useRedrawVersion } from "../shared/redrawAt";
import { useListSelection, type MarqueeRect } from "./useListSelection";

export interface FolderViewProps {
  /** The folder shown, "/"-rooted; "/" is the root of the synchronised folder. */
  path: string;
  rootLabel: string;
  syncPaused: boolean;
  /** The main window is visible; polling runs only then. */
  visible: boolean;
  clientMailEnabled: boolean | null;
  waiting: readonly PendingNotice[];
  sendingWorkspace: string | null;
  archive?: ArchiveHandle | null;
  onNavigate: (path: string) => void;
  onSessionExpired: () => void;
  onMessage: MessageHandler;
  onNotify: NotifyHandler;
  onSendNow: SendNowHandler;
  onPause: PauseNoticeHandler;
  onExclude: ExcludeHandler;
  onDelete: DeleteHandler;
  onMove: MoveHandler;
  onArrivals: (count: number) => void;
}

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
const OVERSCAN_ROWS = 12;
/** The drawn window of a long list moves by this many rows at a time. */
const DRAW_STEP_ROWS = 4;
/** Rows drawn before the list has been measured: enough to fill a tall window's first frame. */
const FIRST_DRAWN_ROWS = 32;
const LIST_SIDE_PADDING = 12;

const text = TextCatalog;

interface Listing {
  path: string;
  entries: Entry[] | null;
  failed: boolean;
  problemKind: string | null;
}

interface Row {
  entry: Entry;
  status: FileStatus | null;
  notify: NotifyTarget | null;
  server: ServerFileStatus | undefined;
  archived: ArchivedFolder | undefined;
  available: boolean;
}

function segmentsOf(path: string): string[] {
  return path.split("/").filter((segment) => segment !== "");
}

function parentOf(path: string): string {
  const segments = segmentsOf(path);
  return "/" + segments.slice(0, -1).join("/");
}

const nameOrder = whenFirstUsed(() => new Intl.Collator(undefined));

function timeOfDate(text: string | null | undefined): number | null {
  if (!text) return null;
  const value = Date.parse(text);
  return Number.isNaN(value) ? null : value;
}

/** The second line of a row (drawn rows only: long lists draw few). */
function rowSecondary({ entry, server, archived, available }: Row): string {
  if (entry.incoming) return text.file.incoming;
  if (entry.isDir) return archived && !available ? formatSize(archived.sizeBytes) : "";
  return [formatSize(entry.size), server?.addedBy].filter((part) => part).join(" · ");
}

/** The time column: when the server registered the file, else its modification time. */
function rowTime({ entry, server }: Row): string {
  const added = timeOfDate(server?.addedAt);
  if (added !== null) return formatWhen(added);
  return entry.modifiedMs !== 0 ? formatWhen(entry.modifiedMs) : "";
}

export function FolderView(props: FolderViewProps) {
  const { path, rootLabel, syncPaused, visible, clientMailEnabled, waiting, sendingWorkspace, archive } = props;
  const latest = useRef(props);
  latest.current = props;

  const segments = useMemo(() => segmentsOf(path), [path]);
  const title = segments.length > 0 ? segments[segments.length - 1] : rootLabel;
  const atRoot = segments.length === 0;

  // Every answer is tied to the path it was asked for: an answer for a path
  // the user has left never reaches the screen.
  const [listing, setListing] = useContentState<Listing>({ path, entries: null, failed: false, problemKind: null });
  const [status, setStatus] = useContentState<{ path: string; items: Record<string, ServerFileStatus> }>({ path, items: {} });
  const [dragging, setDragging] = useState(false);
  const [busyPuttingBack, setBusyPuttingBack] = useState(false);
  const current = listing.path === path ? listing : { path, entries: null, failed: false, problemKind: null };
  const entries = current.entries;
  const serverStatus = status.path === path ? status.items : {};

  const pathRef = useRef(path);
  const previousPaths = useRef<Set<string> | null>(null);
  const firstSeen = useRef(new Map<string, number>());

  useLayoutEffect(() => {
    if (pathRef.current === path) return;
    pathRef.current = path;
    previousPaths.current = null;
    firstSeen.current = new Map();
  }, [path]);

  const { policy, isAdmin } = useArchiveState(archive ?? null);
  const marksVersion = useNoticeMarks();

  const loadListing = useCallback(async (ticket: PollTicket): Promise<void> => {
    const asked = path;
    const begin = Date.now();
    const waitLog = setTimeout(() => void uiLog("warn", "folder: listing has not answered after 10 s"), LISTING_WAIT_LOG_MS);
    let result: Entry[];
    try {
      result = await listFolder(asked);
    } catch (error) {
      clearTimeout(waitLog);
      const reason = failureText(error);
      void uiLog("warn", `folder: listing failed after ${Date.now() - begin} ms: ${reason}`);
      if (!ticket.claim("listing")) return;
      const kind = problemKind(error);
      setListing((old) => ({ path: asked, entries: old.path === asked ? old.entries : null, failed: true, problemKind: kind }));
      return;
    }
    clearTimeout(waitLog);
    const took = Date.now() - begin;
    if (took > SLOW_LISTING_MS) void uiLog("warn", `folder: listing took ${took} ms`);
    if (!ticket.claim("listing")) return;

    const now = Date.now();
    const before = previousPaths.current;
    const listed = new Set(result.map((entry) => entry.path));
    // Only files seen within the arrival window still count; the others are
    // forgotten, so that a folder that keeps receiving files does not make
    // this map grow for as long as the view stays open.
    for (const [seenPath, seenAt] of firstSeen.current) {
      if (!listed.has(seenPath) || now - seenAt >= ARRIVAL_MS) firstSeen.current.delete(seenPath);
    }
    if (before) {
      for (const entry of result) {
        if (!entry.isDir && !before.has(entry.path)) firstSeen.current.set(entry.path, now);
      }
    }
    previousPaths.current = listed;
    // The same entries again keep the listing shown: nothing is drawn again.
    setListing({ path: asked, entries: result, failed: false, problemKind: null });

    const asking = result
      .filter((entry) => !entry.isDir && !entry.incoming)
      .slice(0, MAX_STATUS_PATHS)
      .map((entry) => entry.path);
    try {
      const items = await getServerStatus(asking);
      if (!ticket.claim("status")) return;
      setStatus({ path: asked, items });
    } catch (error) {
      if (error instanceof SessionExpiredError) latest.current.onSessionExpired();
    }
  }, [path]);

  // ---- what the view shows --------------------------------------------------

  const batch = useMemo((): PendingNotice | null => {
    if (clientMailEnabled !== true || atRoot) return null;
    return (
      waiting.find((notice) => notice.files.length > 0 && clientOf(notice.files[0].path) === segments[0]) ?? null
    );
  }, [waiting, clientMailEnabled, atRoot, segments]);
  const batchPaths = useMemo(() => new Set(batch?.files.map((file) => file.path) ?? []), [batch]);
  const batchIds = batch?.files.map((file) => file.fileId).join("\n") ?? "";

  const combined = useMemo((): Entry[] | null => {
    if (!entries) return null;
    const archived = policy && Array.isArray(policy.archived) ? policy.archived : [];
    if (archived.length === 0) return entries;
    const key = atRoot ? "" : path.replace(/\/+$/, "");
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
    return [...entries, ...extras].sort((a, b) => {
      if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
      return nameOrder().compare(a.name.toLowerCase(), b.name.toLowerCase());
    });
  }, [entries, policy, path, atRoot]);

  // What follows the clock is drawn again when its next moment comes (an
  // arrival or a notice's grace ends, a mail stops being recent, midnight).
  const [timeVersion, redraw] = useRedrawVersion();
  const timeChange = useMemo(() => {
    const at = Date.now();
    const moments: (number | null)[] = [nextMidnight(at)];
    for (const entry of entries ?? []) {
      if (entry.isDir) continue;
      const server = serverStatus[entry.path];
      if (server) {
        moments.push(statusChangesAt(server.addedAt, server.emails, at));
        const added = timeOfDate(server.addedAt);
        if (added !== null) moments.push(added + ARRIVAL_MS);
      } else {
        const seen = firstSeen.current.get(entry.path);
        if (seen !== undefined) moments.push(seen + ARRIVAL_MS);
      }
    }
    return nextMoment(moments, at);
  }, [entries, serverStatus, timeVersion]);
  useRedrawAt(timeChange, redraw);

  const now = Date.now();
  const arrivals = useMemo((): ArrivingFile[] => {
    if (syncPaused || clientMailEnabled !== true || atRoot || !entries) return [];
    const found: ArrivingFile[] = [];
    for (const entry of entries) {
      if (entry.isDir || entry.incoming || entry.local.kind === "conflict" || batchPaths.has(entry.path)) continue;
      const server = serverStatus[entry.path];
      const uploading = entry.local.kind === "uploading" || entry.local.kind === "waitingUpload";
      let arriving: boolean;
      if (server) {
        const added = timeOfDate(server.addedAt);
        arriving =
          server.notification?.state === "pending" ||
          (!server.notification && added !== null && now - added < ARRIVAL_MS);
      } else {
        const seen = firstSeen.current.get(entry.path);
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
    // `now` moves on with every draw, and the view is drawn again when an
    // arrival's window ends; a second is fine enough for a 90 s window.
  }, [syncPaused, clientMailEnabled, atRoot, entries, serverStatus, batchPaths, timeVersion, Math.floor(now / 1_000)]);
  const arrivalKey = arrivals.map((item) => item.path).join("\n");
  const arrivalPaths = useMemo(() => new Set(arrivalKey === "" ? [] : arrivalKey.split("\n")), [arrivalKey]);

  const rows = useMemo((): Row[] => {
    if (!combined) return [];
    const archivedByPath = new Map((policy?.archived ?? []).map((folder) => [folder.path, folder]));
    const out: Row[] = [];
    for (const entry of combined) {
      if (batchPaths.has(entry.path) || arrivalPaths.has(entry.path)) continue;
      const server = entry.isDir ? undefined : serverStatus[entry.path];
      let rowStatus: FileStatus | null;
      let notify: NotifyTarget | null = null;
      if (entry.isDir) {
        rowStatus = folderStatus(entry.local);
      } else if (!server && syncPaused && !entry.incoming) {
        rowStatus = { key: "syncPaused", tone: "warning", canNotify: false };
      } else {
        rowStatus = withSendingMark(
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
          isMarked(server?.fileId),
        );
        if (rowStatus.canNotify && server?.workspaceId) {
          notify = { workspaceId: server.workspaceId, fileId: server.fileId, fileName: entry.name };
        }
      }
      const archived = entry.isDir ? archivedByPath.get(entry.path) : undefined;
      const available = archived ? Boolean(activeAvailability(policy, archived)) : false;
      out.push({ entry, status: rowStatus, notify, server, archived, available });
    }
    return out;
    // The marks are read through isMarked; their version changes when they do.
    // The statuses follow the clock too; the time version changes when one may move.
  }, [combined, serverStatus, syncPaused, clientMailEnabled, batchPaths, arrivalPaths, policy, marksVersion, timeVersion]);

  const selectableKeys = useMemo(
    () => rows.filter((row) => !row.entry.incoming).map((row) => row.entry.path),
    [rows],
  );

  // ---- polling ----------------------------------------------------------------

  const sendingRows = rows.some(
    (row) => row.status?.key === "sending" || (row.status?.key === "sent" && recentlyMailed(row.server)),
  );
  const interval = arrivals.length > 0 ? ARRIVALS_POLL_MS : sendingRows ? SENDING_POLL_MS : POLL_MS;
  const refreshListing = usePoll(loadListing, { interval, enabled: visible, key: path, afterSyncChanges: true });

  const batchIdsSeen = useRef(batchIds);
  useEffect(() => {
    if (batchIdsSeen.current === batchIds) return;
    batchIdsSeen.current = batchIds;
    void refreshListing();
  }, [batchIds, refreshListing]);

  const arrivalCount = arrivals.length;
  useEffect(() => {
    latest.current.onArrivals(arrivalCount);
  }, [arrivalCount]);
  useEffect(() => () => latest.current.onArrivals(0), []);

  // ---- selection and the list ---------------------------------------------------

  const listRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const virtual = rows.length > VIRTUAL_FROM_ROWS;

  const keysInRect = useCallback(
    (rect: MarqueeRect): string[] => {
      const list = listRef.current;
      const block = rowsRef.current;
      if (!list || !block) return [];
      const left = LIST_SIDE_PADDING;
      const right = list.clientWidth - LIST_SIDE_PADDING;
      if (!(left < rect.left + rect.width && right > rect.left)) return [];
      const offset = block.offsetTop;
      const first = Math.max(0, Math.floor((rect.top - offset) / ROW_HEIGHT));
      const last = Math.min(rows.length - 1, Math.ceil((rect.top + rect.height - offset) / ROW_HEIGHT) - 1);
      const keys: string[] = [];
      for (let i = first; i <= last; i++) {
        const top = offset + i * ROW_HEIGHT;
        if (top < rect.top + rect.height && top + ROW_HEIGHT > rect.top && !rows[i].entry.incoming) {
          keys.push(rows[i].entry.path);
        }
      }
      return keys;
    },
    [rows],
  );

  const selection = useListSelection(selectableKeys, listRef, virtual ? { keysInRect } : {});
  const { clear: clearSelection } = selection;
  useEffect(() => {
    clearSelection();
  }, [path, clearSelection]);

  const selectedFiles = useMemo(
    () => rows.filter((row) => !row.entry.isDir && selection.selected.has(row.entry.path)).map((row) => row.entry.path),
    [rows, selection.selected],
  );

  // Which rows are drawn: all of a short list; of a long one, those in view
  // and a margin around them. The window moves in steps of a few rows, so
  // that scrolling draws the view again only when new rows come into reach;
  // small steps keep the rows created within one frame few (steps of 16 rows
  // made every such frame miss its paint while scrolling).
  const [drawn, setDrawn] = useState({ first: 0, last: FIRST_DRAWN_ROWS });
  useEffect(() => {
    const list = listRef.current;
    if (!list || !virtual) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const top = list.scrollTop - (rowsRef.current?.offsetTop ?? 0);
      const height = list.clientHeight || 900;
      const first = Math.max(0, Math.floor((Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS) / DRAW_STEP_ROWS) * DRAW_STEP_ROWS);
      const last = Math.ceil((Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN_ROWS) / DRAW_STEP_ROWS) * DRAW_STEP_ROWS;
      setDrawn((old) => (old.first === first && old.last === last ? old : { first, last }));
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    list.addEventListener("scroll", onScroll, { passive: true });
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(onScroll) : null;
    observer?.observe(list);
    return () => {
      list.removeEventListener("scroll", onScroll);
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [virtual, rows.length]);
  const firstDrawn = virtual ? Math.min(drawn.first, rows.length) : 0;
  const lastDrawn = virtual ? Math.min(rows.length, drawn.last) : rows.length;

  const scrollToRow = useCallback(
    (key: string) => {
      const list = listRef.current;
      if (!list) return;
      if (!virtual) {
        document.getElementById(entryElementId(key))?.scrollIntoView?.({ block: "nearest" });
        return;
      }
      const index = rows.findIndex((row) => row.entry.path === key);
      if (index < 0) return;
      const top = (rowsRef.current?.offsetTop ?? 0) + index * ROW_HEIGHT;
      if (top < list.scrollTop) list.scrollTop = top;
      else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
    },
    [rows, virtual],
  );

  // ---- actions ------------------------------------------------------------------------

  const toast = useCallback((error: unknown) => latest.current.onMessage(failureText(error)), []);
  const openRow = useCallback(
    (entry: Entry) => {
      if (entry.isDir) latest.current.onNavigate(entry.path);
      else openSyncedFile(entry.path).catch(toast);
    },
    [toast],
  );
  const deleteFiles = useCallback(
    (paths: string[]) => latest.current.onDelete({ paths }, () => void refreshListing()),
    [refreshListing],
  );
  const refreshAfter = useCallback(() => void refreshListing(), [refreshListing]);

  const { click: selectClick } = selection;
  const rowActions = useMemo(
    (): RowActions => ({
      select: selectClick,
      open: openRow,
      reveal: (path) => void revealSyncedFile(path).catch(toast),
      remove: (path) => deleteFiles([path]),
      notify: (target) => latest.current.onNotify(target, refreshAfter),
    }),
    [selectClick, openRow, toast, deleteFiles, refreshAfter],
  );

  const onKeyDown = (event: ReactKeyboardEvent) => {
    const command = event.metaKey || event.ctrlKey;
    if (event.key === "Escape") {
      selection.clear();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const key = selection.step(event.key === "ArrowDown" ? 1 : -1, event.shiftKey);
      if (key !== null) scrollToRow(key);
    } else if (command && event.key.toLowerCase() === "a") {
      event.preventDefault();
      selection.selectAll();
    } else if (event.key === "Delete" || (event.key === "Backspace" && command)) {
      event.preventDefault();
      if (selectedFiles.length > 0) deleteFiles(selectedFiles);
    } else if (event.key === "Backspace") {
      if (!atRoot) latest.current.onNavigate(parentOf(path));
    } else if (selection.selected.size === 1) {
      const only = rows.find((row) => selection.selected.has(row.entry.path));
      if (!only) return;
      if (event.key === "Enter") {
        openRow(only.entry);
      } else if (command && event.key.toLowerCase() === "r") {
        event.preventDefault();
        revealSyncedFile(only.entry.path).catch(toast);
      }
    }
  };

  // ---- files dropped from the desktop ---------------------------------------------

  useEffect(() => {
    let gone = false;
    const subscriptions = [
      listen("drag:enter", () => !gone && setDragging(true)),
      listen("drag:over", () => !gone && setDragging(true)),
      listen("drag:leave", () => !gone && setDragging(false)),
      listen<{ paths?: unknown }>("drag:drop", (payload) => {
        if (gone) return;
        setDragging(false);
        const sources = Array.isArray(payload?.paths)
          ? payload.paths.filter((item): item is string => typeof item === "string")
          : [];
        if (sources.length === 0) return;
        importFiles(path, sources).then(
          (created) => {
            latest.current.onMessage(
              fillTemplate(pluralText(created.length, text.folder.copiedOne, text.folder.copiedMany), { name: title }),
            );
            void refreshListing();
          },
          toast,
        );
      }),
    ];
    return () => {
      gone = true;
      for (const subscription of subscriptions) subscription.then((unlisten) => unlisten(), () => undefined);
    };
  }, [path, title, refreshListing, toast]);

  // ---- drawing ---------------------------------------------------------------------

  const archivedHere = archivedFolderAt(policy, path);
  const availableHere = archivedHere ? activeAvailability(policy, archivedHere) : undefined;
  const putBack = () => {
    if (!archive || !archivedHere) return;
    setBusyPuttingBack(true);
    latest.current.onMessage(text.archive.puttingBack);
    archive.putBack(archivedHere).finally(() => setBusyPuttingBack(false));
  };

  const toolbar = selectedFiles.length > 0;
  const countText = pluralText(selectedFiles.length, text.selection.countOne, text.selection.countMany);

  return (
    <div className="relative flex h-full min-h-0 flex-col" data-folder-view={path}>
      <header {...dragRegion} className="flex h-[52px] shrink-0 items-center gap-3 border-b border-line px-5">
        <div {...dragRegion} className="flex min-w-0 flex-1 items-center gap-2">
          <Breadcrumb path={path} rootLabel={rootLabel} onNavigate={props.onNavigate} />
          {entries ? (
            <span className="shrink-0 text-[12px] text-muted" data-item-count>
              {pluralText(entries.length, text.folder.itemsOne, text.folder.items)}
            </span>
          ) : null}
        </div>
        <Button
          variant="secondary"
          size="sm"
          icon={<FolderOpen size={14} />}
          onClick={() => openSyncFolder(path).catch(toast)}
        >
          {text.nav.openFolder}
        </Button>
      </header>

      <div
        ref={listRef}
        role="listbox"
        aria-label={title}
        aria-multiselectable="true"
        aria-activedescendant={selection.cursor ? entryElementId(selection.cursor) : undefined}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={selection.onMouseDown}
        className={`relative min-h-0 flex-1 overflow-y-auto px-3 pt-2 outline-none select-none ${toolbar ? "pb-16" : "pb-2"}`}
      >
        {selection.marquee ? (
          <div
            aria-hidden="true"
            data-marquee
            className="pointer-events-none absolute z-10 border border-accent/70 bg-accent/10"
            style={{
              left: selection.marquee.left,
              top: selection.marquee.top,
              width: selection.marquee.width,
              height: selection.marquee.height,
            }}
          />
        ) : null}

        {!entries && !current.failed ? <ListSkeleton /> : null}
        {!entries && current.failed && current.problemKind !== null ? (
          <EmptyState title={text.folder.cannotExist} description={problemReasonText(current.problemKind)} />
        ) : null}
        {!entries && current.failed && current.problemKind === null ? (
          <EmptyState
            title={text.folder.loadError}
            action={
              <Button variant="secondary" size="sm" onClick={refreshAfter}>
                {text.common.retry}
              </Button>
            }
          />
        ) : null}

        {syncPaused ? (
          <div className="mb-2 flex items-center gap-3 rounded-lg bg-tone-warning-bg px-3 py-2 text-[12px] text-tone-warning" data-no-marquee>
            <Pause size={16} aria-hidden="true" className="shrink-0" />
            <span className="min-w-0 flex-1">{text.folder.syncPaused}</span>
            <Button variant="secondary" size="sm" onClick={() => syncTogglePause().catch(toast)}>
              {text.sync.resume}
            </Button>
          </div>
        ) : null}

        {archivedHere && availableHere ? (
          <div data-no-marquee>
            <ArchiveBar
              availability={availableHere}
              isAdmin={isAdmin}
              busy={busyPuttingBack}
              onMakeAvailable={() => undefined}
              onPutBack={putBack}
              onUnarchive={() => undefined}
            />
          </div>
        ) : null}

        {batch || arrivals.length > 0 ? (
          <div data-no-marquee>
            <WaitingBatch
              batch={batch}
              arriving={arrivals}
              showClient={false}
              sending={batch !== null && sendingWorkspace === batch.workspaceId}
              onSendNow={(notice) => props.onSendNow(notice, refreshAfter)}
              onPause={props.onPause}
              onExclude={props.onExclude}
              onDelete={(file) => deleteFiles([file])}
              onMessage={props.onMessage}
              timeOf={(when) => {
                const at = timeOfDate(when);
                return at === null ? "" : formatWhen(at);
              }}
            />
          </div>
        ) : null}

        {entries && entries.length === 0 && !batch ? (
          <EmptyState icon={<Download size={32} />} title={text.folder.empty} description={text.folder.emptyHint} />
        ) : null}

        <div
          ref={rowsRef}
          className="relative"
          style={virtual ? { height: rows.length * ROW_HEIGHT } : undefined}
          data-rows={rows.length}
        >
          {rows.slice(firstDrawn, lastDrawn).map((row, i) => (
            <FolderRow
              key={row.entry.path}
              row={row}
              top={virtual ? (firstDrawn + i) * ROW_HEIGHT : null}
              selected={selection.selected.has(row.entry.path)}
              actions={rowActions}
            />
          ))}
        </div>
      </div>

      {toolbar ? (
        <div
          role="toolbar"
          aria-label={countText}
          className="absolute bottom-4 left-1/2 z-20 flex -translate-x-1/2 items-center gap-1 rounded-lg bg-raised px-3 py-1.5 text-[12px] text-ink shadow-overlay"
        >
          <span className="mr-2 font-medium">{countText}</span>
          <Button
            variant="ghost"
            size="sm"
            icon={<ArrowRight size={14} />}
            onClick={() => props.onMove({ paths: selectedFiles }, refreshAfter)}
          >
            {text.selection.move}
          </Button>
          <Button
            variant="ghost"
            size="sm"
            icon={<Trash size={14} />}
            className="hover:text-tone-danger"
            onClick={() => deleteFiles(selectedFiles)}
          >
            {text.selection.delete}
          </Button>
          <button
            type="button"
            title={text.selection.clear}
            aria-label={text.selection.clear}
            onClick={selection.clear}
            className="inline-flex h-7 w-7 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink"
          >
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : null}

      {dragging ? (
        <div
          aria-hidden="true"
          data-drop-overlay
          className="pointer-events-none absolute inset-x-2 top-[60px] bottom-2 z-30 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-accent bg-tone-brand-bg/80 text-tone-brand"
        >
          <Download size={28} aria-hidden="true" />
          <span className="text-[14px] font-semibold">{fillTemplate(text.folder.dropHere, { name: title })}</span>
        </div>
      ) : null}
    </div>
  );
}

interface RowActions {
  select: (path: string, event: MouseEvent) => void;
  open: (entry: Entry) => void;
  reveal: (path: string) => void;
  remove: (path: string) => void;
  notify: (target: NotifyTarget) => void;
}

/** One row of the list; drawn again only when its own data or selection change. */
const FolderRow = memo(function FolderRow({
  row,
  top,
  selected,
  actions,
}: {
  row: Row;
  top: number | null;
  selected: boolean;
  actions: RowActions;
}) {
  const { entry, archived, available, notify } = row;
  return (
    <FileRow
      id={entryElementId(entry.path)}
      name={entry.name}
      isDir={entry.isDir}
      status={row.status}
      secondary={rowSecondary(row) || undefined}
      time={rowTime(row)}
      tag={archived ? (available ? text.archive.available : text.archive.archived) : null}
      dim={Boolean(archived && !available)}
      selected={selected}
      selectKey={entry.incoming ? null : entry.path}
      inert={entry.incoming}
      onSelect={entry.incoming ? undefined : (event) => actions.select(entry.path, event)}
      onOpen={() => actions.open(entry)}
      onReveal={() => actions.reveal(entry.path)}
      onDelete={entry.isDir ? undefined : () => actions.remove(entry.path)}
      onNotify={notify ? () => actions.notify(notify) : undefined}
      style={top === null ? undefined : { position: "absolute", top, left: 0, right: 0 }}
    />
  );
});

/** Nine placeholder rows while the first listing of a folder loads. */
export function ListSkeleton() {
  return (
    <div aria-hidden="true" data-skeleton>
      {Array.from({ length: 9 }, (_, i) => (
        <div key={i} className="flex h-[46px] items-center gap-3 px-3">
          <div className="h-[18px] w-[18px] rounded bg-hover" />
          <div className="h-3 rounded bg-hover" style={{ width: `${30 + ((i * 23) % 40)}%` }} />
        </div>
      ))}
    </div>
  );
}
