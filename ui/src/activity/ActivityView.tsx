// The firm's recent file activity, grouped by day, with the client batches
// that are waiting to be announced at the top. Flows that concern the whole
// main screen (delete, notify, send now, hold, take out) are handed to it
// with this view's own load as the completion callback.
import { Clock, FolderOpen } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { usePoll, type PollTicket } from "../ipc/poll";
import { openSyncedFile, openSyncFolder, revealSyncedFile } from "../ipc/syncBridge";
import { useContentState } from "../ipc/sameContent";
import { failureText } from "../ipc/transport";
import { Button, EmptyState, keyBelongsToControl } from "../kit";
import { TextCatalog } from "../text/catalog";
import { SessionExpiredError } from "../firm/client";
import { getServerStatus, listFileEvents, type FileEvent, type ServerFileStatus } from "../firm/api";
import type {
  DeleteHandler,
  ExcludeHandler,
  NotifyHandler,
  PauseNoticeHandler,
  PendingNotice,
  SendNowHandler,
} from "../shared/flows";
import { FileRow, GridLine } from "../shared/FileRow";
import { ViewHeader } from "../shared/ViewHeader";
import {
  deriveFileStatus,
  isMarked,
  recentlyMailed,
  useNoticeMarks,
  withSendingMark,
  type FileStatus,
} from "../shared/fileStatus";
import { parentSegments } from "../shared/paths";
import { nextMidnight, nextMoment, statusChangesAt, useRedrawAt, useRedrawVersion } from "../shared/redrawAt";
import { clockTime, groupByDay } from "../shared/clock";
import { WaitingBatch } from "../shared/WaitingBatch";

export const PAGE_SIZE = 100;
export const POLL_MS = 30_000;
export const FAST_POLL_MS = 3_000;
export const MAX_STATUS_PATHS = 500;

export interface ActivityViewProps {
  /** The window is shown. */
  visible: boolean;
  /** Whether the firm's client e-mails are on; null while unknown. */
  clientMailEnabled: boolean | null;
  onSessionExpired: () => void;
  /** Shows a text as the main screen's toast. */
  onError: (text: string) => void;
  onNotify: NotifyHandler;
  /** The main screen's list of waiting batches. */
  waiting: readonly PendingNotice[];
  /** The workspace whose batch the main screen is sending now, or null. */
  sendingWorkspace: string | null;
  onSendNow: SendNowHandler;
  onPause: PauseNoticeHandler;
  onExclude: ExcludeHandler;
  onDelete: DeleteHandler;
}

/** The distinct paths of the added events, in order of first appearance, at most `limit`. */
export function addedPaths(events: readonly FileEvent[], limit = MAX_STATUS_PATHS): string[] {
  const seen = new Set<string>();
  for (const event of events) {
    if (seen.size >= limit) break;
    if (event.action === "added") seen.add(event.filePath);
  }
  return [...seen];
}

/** The status of one event row, from the event and what the server says of its file. */
export function eventStatus(
  event: FileEvent,
  server: ServerFileStatus | undefined,
  clientMailEnabled: boolean | null,
  marked: boolean,
): FileStatus {
  const added = event.action === "added";
  const status = deriveFileStatus(
    { kind: "unknown" },
    {
      action: event.action,
      // The server's record is fresher than the event: when there is one, it decides.
      workspaceId: server ? server.workspaceId ?? null : event.workspaceId ?? null,
      notification: server?.notification ?? undefined,
      addedAt: server?.addedAt ?? (added ? event.createdAt : undefined),
      recipients: server?.emails ?? event.notifications,
    },
    { clientMailEnabled },
  );
  return withSendingMark(status, added && marked);
}

/** Parent folders and who did it: "Client › 2024 · Marta", or "Sistema" without an actor. */
function eventSecondary(event: FileEvent): string {
  const folders = parentSegments(event.filePath).join(" › ");
  const actor = event.actorName || TextCatalog.recents.system;
  return [folders, actor].filter((part) => part !== "").join(" · ");
}

function LoadingPlaceholder() {
  return (
    <div aria-hidden="true" className="px-3 pt-4" data-part="placeholder">
      <div className="mb-2 h-3 w-16 rounded bg-hover" />
      {Array.from({ length: 8 }, (_, index) => (
        <div key={index} className="flex h-[46px] items-center gap-3">
          <div className="size-[18px] shrink-0 rounded bg-hover" />
          <div className="flex min-w-0 flex-1 flex-col gap-1.5">
            <div className="h-3 rounded bg-hover" style={{ width: `${40 + ((index * 17) % 35)}%` }} />
            <div className="h-2.5 w-1/4 rounded bg-hover" />
          </div>
        </div>
      ))}
    </div>
  );
}

export function ActivityView({
  visible,
  clientMailEnabled,
  onSessionExpired,
  onError,
  onNotify,
  waiting,
  sendingWorkspace,
  onSendNow,
  onPause,
  onExclude,
  onDelete,
}: ActivityViewProps) {
  // A poll that answers what is shown draws nothing again.
  const [events, setEvents] = useContentState<FileEvent[] | null>(null);
  const [pages, setPages] = useState(1);
  const [hasMore, setHasMore] = useContentState(false);
  const [failed, setFailed] = useContentState(false);
  const [cursor, setCursor] = useState<string | null>(null);
  const [statuses, setStatuses] = useContentState<Record<string, ServerFileStatus>>({});
  useNoticeMarks();

  const callbacks = useRef({ onSessionExpired, onError });
  callbacks.current = { onSessionExpired, onError };

  // Polls and refreshes overlap; an answer older than one already shown is
  // dropped, so a slow earlier answer never rolls the list back.
  const loadEvents = useCallback(async (ticket: PollTicket) => {
    try {
      const page = await listFileEvents(1, PAGE_SIZE * pages);
      if (!ticket.claim("events")) return;
      const items = Array.isArray(page.items) ? page.items : [];
      setEvents(items);
      setHasMore(page.pagination?.nextPage != null);
      setFailed(false);
      getServerStatus(addedPaths(items)).then(
        (answer) => {
          if (ticket.claim("statuses")) setStatuses(answer ?? {});
        },
        () => undefined,
      );
    } catch (error) {
      if (!ticket.live) return;
      if (error instanceof SessionExpiredError) callbacks.current.onSessionExpired();
      else setFailed(true);
    }
  }, [pages]);

  // The statuses and the day texts follow the clock: the list is drawn again
  // when a notice's grace or a recent mail ends, and at midnight.
  const [timeVersion, redraw] = useRedrawVersion();
  const timeChange = useMemo(() => {
    const at = Date.now();
    const moments: (number | null)[] = [nextMidnight(at)];
    for (const event of events ?? []) {
      if (event.action !== "added") continue;
      const server = statuses[event.filePath];
      moments.push(statusChangesAt(server?.addedAt ?? event.createdAt, server?.emails ?? event.notifications, at));
    }
    return nextMoment(moments, at);
  }, [events, statuses, timeVersion]);
  useRedrawAt(timeChange, redraw);

  const fast = (events ?? []).some(
    (event) => event.action === "added" && (isMarked(event.fileId) || recentlyMailed(statuses[event.filePath])),
  );
  const load = usePoll(loadEvents, { interval: fast ? FAST_POLL_MS : POLL_MS, enabled: visible, afterSyncChanges: true });

  // A change in the set of waiting files means files left a batch (sent) or
  // joined one: the list changes either way, seen or not.
  const waitingKey = waiting.map((batch) => batch.files.map((file) => file.fileId).join(",")).join(",");
  const lastWaitingKey = useRef(waitingKey);
  useEffect(() => {
    if (lastWaitingKey.current === waitingKey) return;
    lastWaitingKey.current = waitingKey;
    void load();
  }, [waitingKey, load]);

  const refresh = useCallback(() => void load(), [load]);

  const shownBatches = clientMailEnabled === true ? waiting : [];
  const batched = new Set(shownBatches.flatMap((batch) => batch.files.map((file) => file.fileId)));
  const rows = (events ?? []).filter((event) => !(event.action === "added" && batched.has(event.fileId)));
  const now = Date.now();
  const groups = groupByDay(rows, (event) => event.createdAt, now);

  const listRef = useRef<HTMLDivElement>(null);
  const moveCursorTo = (identifier: string) => {
    setCursor(identifier);
    const element = document.getElementById("row-" + identifier);
    element?.scrollIntoView?.({ block: "nearest" });
  };

  const open = (path: string) => {
    openSyncedFile(path).catch((reason) => callbacks.current.onError(failureText(reason)));
  };
  const reveal = (path: string) => {
    revealSyncedFile(path).catch((reason) => callbacks.current.onError(failureText(reason)));
  };
  const askDelete = (path: string) => onDelete({ paths: [path] }, refresh);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys pressed on a control inside the list (a batch's or a row's button) are that control's.
    if (keyBelongsToControl(event) || rows.length === 0) return;
    const index = cursor === null ? -1 : rows.findIndex((row) => row.identifier === cursor);
    const command = event.metaKey || event.ctrlKey;
    if (event.key === "Escape") {
      setCursor(null);
      return;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      let next: number;
      if (index < 0) next = 0;
      else if (event.key === "ArrowDown") next = Math.min(rows.length - 1, index + 1);
      else next = Math.max(0, index - 1);
      moveCursorTo(rows[next].identifier);
      return;
    }
    if (index < 0) return;
    const row = rows[index];
    if (row.action === "deleted") return;
    if (event.key === "Delete" || (event.key === "Backspace" && command)) {
      event.preventDefault();
      askDelete(row.filePath);
    } else if (event.key === "Enter") {
      open(row.filePath);
    } else if (command && (event.key === "r" || event.key === "R")) {
      event.preventDefault();
      reveal(row.filePath);
    }
  };

  const openRoot = () => {
    openSyncFolder().catch((reason) => callbacks.current.onError(failureText(reason)));
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <ViewHeader
        title={TextCatalog.recents.title}
        subtitle={TextCatalog.recents.retention}
        actions={
          <Button variant="secondary" size="sm" icon={<FolderOpen size={16} />} onClick={openRoot}>
            {TextCatalog.nav.openFolder}
          </Button>
        }
      />
      <div
        ref={listRef}
        role="grid"
        aria-label={TextCatalog.recents.title}
        aria-activedescendant={cursor !== null && rows.some((row) => row.identifier === cursor) ? "row-" + cursor : undefined}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={() => setCursor(null)}
        className="list-focus min-h-0 flex-1 overflow-y-auto px-3 pb-6"
        data-view="recents"
      >
        {events === null && !failed ? <LoadingPlaceholder /> : null}
        {events === null && failed ? (
          <GridLine>
            <EmptyState
              title={TextCatalog.recents.loadError}
              action={
                <Button variant="secondary" onClick={refresh}>
                  {TextCatalog.common.retry}
                </Button>
              }
            />
          </GridLine>
        ) : null}
        {shownBatches.map((batch) => (
          <WaitingBatch
            key={batch.workspaceId}
            batch={batch}
            showClient
            sending={sendingWorkspace === batch.workspaceId}
            timeOf={clockTime}
            onSendNow={(notice) => onSendNow(notice, refresh)}
            onPause={onPause}
            onExclude={onExclude}
            onDelete={askDelete}
            onMessage={onError}
          />
        ))}
        {events !== null && rows.length === 0 && shownBatches.length === 0 ? (
          <GridLine>
            <EmptyState
              icon={<Clock size={32} />}
              title={TextCatalog.recents.empty}
              description={TextCatalog.recents.emptyHint}
            />
          </GridLine>
        ) : null}
        {groups.map((group, groupIndex) => (
          <div role="rowgroup" key={groupIndex + ":" + group.label} aria-label={group.label} data-part="day">
            <GridLine className="sticky top-0 z-[1] bg-surface/95 px-3 pt-4 pb-1.5 backdrop-blur">
              <h3 className="text-[12px] font-semibold text-muted">{group.label}</h3>
            </GridLine>
            {group.items.map((event) => {
              const server = event.action === "added" ? statuses[event.filePath] : undefined;
              const status = eventStatus(event, server, clientMailEnabled, isMarked(event.fileId));
              const deleted = event.action === "deleted";
              const notifyTarget =
                status.canNotify && server?.workspaceId
                  ? { workspaceId: server.workspaceId, fileId: server.fileId, fileName: event.fileName }
                  : null;
              return (
                <FileRow
                  key={event.identifier}
                  id={"row-" + event.identifier}
                  name={event.fileName}
                  secondary={eventSecondary(event)}
                  status={status}
                  time={clockTime(event.createdAt)}
                  selected={cursor === event.identifier}
                  current={cursor === event.identifier}
                  inert={deleted}
                  gone={deleted}
                  onOpen={deleted ? undefined : () => open(event.filePath)}
                  onReveal={deleted ? undefined : () => reveal(event.filePath)}
                  onDelete={deleted ? undefined : () => askDelete(event.filePath)}
                  onNotify={notifyTarget ? () => onNotify(notifyTarget, refresh) : undefined}
                />
              );
            })}
          </div>
        ))}
        {hasMore ? (
          <GridLine className="flex justify-center py-4">
            <Button variant="ghost" size="sm" onClick={() => setPages((count) => count + 1)}>
              {TextCatalog.recents.loadMore}
            </Button>
          </GridLine>
        ) : null}
      </div>
    </div>
  );
}
