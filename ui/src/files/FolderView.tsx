// The browser of one folder of the synchronised folder: what is on disk with
// its synchronisation state, the firm server's notice state of every file,
// the files on their way to the client's e-mail notice, the archived
// subfolders, selection, and files dropped from the desktop. What it shows is
// worked out in folderModel.ts; this component draws it and wires it up.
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
import { usePoll, type PollTicket } from "../ipc/poll";
import { openSyncedFile, openSyncFolder, revealSyncedFile, syncTogglePause } from "../ipc/syncBridge";
import { useContentState } from "../ipc/sameContent";
import { failureText } from "../ipc/transport";
import type { Entry } from "../ipc/types";
import { Button, EmptyState, keyBelongsToControl } from "../kit";
import { dragRegion } from "../kit/dragRegion";
import { fillTemplate, pluralText, problemReasonText, TextCatalog } from "../text/catalog";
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
import { activeAvailability, archivedFolderAt, useArchiveState, type ArchiveHandle } from "../shared/archivePolicy";
import { ArchiveBar } from "../shared/ArchiveBar";
import { Breadcrumb } from "../shared/Breadcrumb";
import { WaitingBatch } from "../shared/WaitingBatch";
import { isMarked, useNoticeMarks } from "../shared/fileStatus";
import { FileRow, GridLine } from "../shared/FileRow";
import { formatWhen } from "../shared/format";
import { entryElementId } from "../shared/paths";
import { nextMidnight, nextMoment, useRedrawAt, useRedrawVersion } from "../shared/redrawAt";
import {
  ArrivalMemory,
  batchFor,
  buildRows,
  clockMoments,
  drawnWindow,
  findArrivals,
  FIRST_DRAWN_ROWS,
  keysInRect,
  loadingListing,
  parentOf,
  pollInterval,
  ROW_HEIGHT,
  rowSecondary,
  rowTime,
  runListing,
  scrollToShow,
  segmentsOf,
  selectableKeys as selectableKeysOf,
  selectedFiles as selectedFilesOf,
  timeOfDate,
  VIRTUAL_FROM_ROWS,
  withArchivedFolders,
  type Listing,
  type Row,
  type ServerStatuses,
} from "./folderModel";
import { useDropImport } from "./useDropImport";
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

const text = TextCatalog;

export function FolderView(props: FolderViewProps) {
  const { path, rootLabel, syncPaused, visible, clientMailEnabled, waiting, sendingWorkspace, archive } = props;
  const latest = useRef(props);
  latest.current = props;

  const segments = useMemo(() => segmentsOf(path), [path]);
  const title = segments.length > 0 ? segments[segments.length - 1] : rootLabel;
  const atRoot = segments.length === 0;

  // Every answer is tied to the path it was asked for: an answer for a path
  // the user has left never reaches the screen.
  const [listing, setListing] = useContentState<Listing>(loadingListing(path));
  const [status, setStatus] = useContentState<{ path: string; items: ServerStatuses }>({ path, items: {} });
  const [busyPuttingBack, setBusyPuttingBack] = useState(false);
  const current = listing.path === path ? listing : loadingListing(path);
  const entries = current.entries;
  const serverStatus = status.path === path ? status.items : {};

  const memory = useRef(new ArrivalMemory()).current;
  const pathRef = useRef(path);
  useLayoutEffect(() => {
    if (pathRef.current === path) return;
    pathRef.current = path;
    memory.reset();
  }, [path, memory]);

  const { policy, isAdmin } = useArchiveState(archive ?? null);
  const marksVersion = useNoticeMarks();

  const loadListing = useCallback(
    (ticket: PollTicket): Promise<void> =>
      runListing(path, ticket, memory, {
        showListing: setListing,
        showStatuses: (asked, items) => setStatus({ path: asked, items }),
        onSessionExpired: () => latest.current.onSessionExpired(),
      }),
    [path, memory, setListing, setStatus],
  );

  // ---- what the view shows --------------------------------------------------

  const batch = useMemo(
    (): PendingNotice | null => batchFor(waiting, clientMailEnabled, segments),
    [waiting, clientMailEnabled, segments],
  );
  const batchPaths = useMemo(() => new Set(batch?.files.map((file) => file.path) ?? []), [batch]);
  const batchIds = batch?.files.map((file) => file.fileId).join("\n") ?? "";

  const combined = useMemo(
    (): Entry[] | null => (entries ? withArchivedFolders(entries, policy, path) : null),
    [entries, policy, path],
  );

  // What follows the clock is drawn again when its next moment comes (an
  // arrival or a notice's grace ends, a mail stops being recent, midnight).
  const [timeVersion, redraw] = useRedrawVersion();
  const timeChange = useMemo(() => {
    const at = Date.now();
    return nextMoment([nextMidnight(at), ...clockMoments(entries, serverStatus, memory, at)], at);
  }, [entries, serverStatus, memory, timeVersion]);
  useRedrawAt(timeChange, redraw);

  const now = Date.now();
  const arrivals = useMemo(
    () => findArrivals({ entries, serverStatus, batchPaths, memory, syncPaused, clientMailEnabled, atRoot, now }),
    // `now` moves on with every draw, and the view is drawn again when an
    // arrival's window ends; a second is fine enough for a 90 s window.
    [syncPaused, clientMailEnabled, atRoot, entries, serverStatus, batchPaths, memory, timeVersion, Math.floor(now / 1_000)],
  );
  const arrivalKey = arrivals.map((item) => item.path).join("\n");
  const hidden = useMemo(
    () => new Set([...batchPaths, ...(arrivalKey === "" ? [] : arrivalKey.split("\n"))]),
    [batchPaths, arrivalKey],
  );

  const rows = useMemo(
    (): Row[] =>
      buildRows({ entries: combined, serverStatus, policy, syncPaused, clientMailEnabled, hidden, isMarked }),
    // The marks are read through isMarked; their version changes when they do.
    // The statuses follow the clock too; the time version changes when one may move.
    [combined, serverStatus, syncPaused, clientMailEnabled, hidden, policy, marksVersion, timeVersion],
  );

  const selectableKeys = useMemo(() => selectableKeysOf(rows), [rows]);

  // ---- polling ----------------------------------------------------------------

  const refreshListing = usePoll(loadListing, {
    interval: pollInterval(arrivals.length, rows),
    enabled: visible,
    key: path,
    afterSyncChanges: true,
  });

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

  const marqueeKeys = useCallback(
    (rect: MarqueeRect): string[] => {
      const list = listRef.current;
      const block = rowsRef.current;
      if (!list || !block) return [];
      return keysInRect(rect, rows, block.offsetTop, list.clientWidth);
    },
    [rows],
  );

  const selection = useListSelection(selectableKeys, listRef, virtual ? { keysInRect: marqueeKeys } : {});
  const { clear: clearSelection } = selection;
  useEffect(() => {
    clearSelection();
  }, [path, clearSelection]);

  const selectedFiles = useMemo(() => selectedFilesOf(rows, selection.selected), [rows, selection.selected]);

  // Which rows are drawn: all of a short list; of a long one, those in view
  // and a margin around them (drawnWindow).
  const [drawn, setDrawn] = useState({ first: 0, last: FIRST_DRAWN_ROWS });
  useEffect(() => {
    const list = listRef.current;
    if (!list || !virtual) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const next = drawnWindow(list.scrollTop - (rowsRef.current?.offsetTop ?? 0), list.clientHeight || 900);
      setDrawn((old) => (old.first === next.first && old.last === next.last ? old : next));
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
  // The list points assistive technology at its cursor's row only while that
  // row is drawn: a cursor left on a file that moved or went away, or on a row
  // scrolled out of the drawn window, names no element.
  const cursorIndex = selection.cursor === null ? -1 : rows.findIndex((row) => row.entry.path === selection.cursor);
  const currentRow = cursorIndex >= firstDrawn && cursorIndex < lastDrawn ? selection.cursor : null;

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
      const top = scrollToShow(index, rowsRef.current?.offsetTop ?? 0, list.scrollTop, list.clientHeight);
      if (top !== null) list.scrollTop = top;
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
    if (keyBelongsToControl(event)) return;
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

  const dragging = useDropImport(path, title, { onMessage: props.onMessage, onFailure: toast, onImported: refreshAfter });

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
        role="grid"
        aria-label={title}
        aria-multiselectable="true"
        aria-activedescendant={currentRow !== null ? entryElementId(currentRow) : undefined}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={selection.onMouseDown}
        className={`list-focus relative min-h-0 flex-1 overflow-y-auto px-3 pt-2 select-none ${toolbar ? "pb-16" : "pb-2"}`}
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
          <GridLine>
            <EmptyState title={text.folder.cannotExist} description={problemReasonText(current.problemKind)} />
          </GridLine>
        ) : null}
        {!entries && current.failed && current.problemKind === null ? (
          <GridLine>
            <EmptyState
              title={text.folder.loadError}
              action={
                <Button variant="secondary" size="sm" onClick={refreshAfter}>
                  {text.common.retry}
                </Button>
              }
            />
          </GridLine>
        ) : null}

        {syncPaused ? (
          <GridLine>
            <div className="mb-2 flex items-center gap-3 rounded-lg bg-tone-warning-bg px-3 py-2 text-[12px] text-tone-warning" data-no-marquee>
              <Pause size={16} aria-hidden="true" className="shrink-0" />
              <span className="min-w-0 flex-1">{text.folder.syncPaused}</span>
              <Button variant="secondary" size="sm" onClick={() => syncTogglePause().catch(toast)}>
                {text.sync.resume}
              </Button>
            </div>
          </GridLine>
        ) : null}

        {archivedHere && availableHere ? (
          <GridLine>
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
          </GridLine>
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
          <GridLine>
            <EmptyState icon={<Download size={32} />} title={text.folder.empty} description={text.folder.emptyHint} />
          </GridLine>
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
              current={currentRow === row.entry.path}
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
  current,
  actions,
}: {
  row: Row;
  top: number | null;
  selected: boolean;
  current: boolean;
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
      current={current}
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
