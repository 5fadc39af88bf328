// What the user sees on opening a folder that is archived and not available
// here: the local copy is gone, so the view lists, read-only, what the firm
// server holds, under the archive bar that makes it available again.
import { useCallback, useEffect, useState } from "react";
import { uiLog } from "../ipc/ipcBridge";
import { Button, ConfirmDialog, dragRegion, EmptyState } from "../kit";
import { FileRow } from "../shared/FileRow";
import { formatSize } from "../shared/format";
import { fillTemplate, pluralText, TextCatalog, type AvailabilityPeriod } from "../text/catalog";
import { whenFirstUsed } from "../text/lazy";
import { ArchiveBar } from "../shared/ArchiveBar";
import { useArchiveState } from "../shared/archivePolicy";
import { failureText, SPACE_MARGIN_BYTES, type ArchiveController } from "./ArchiveController";
import { Breadcrumb } from "../shared/Breadcrumb";
import { isSessionExpired } from "../firm/client";
import { getArchivedChildren } from "./firmCalls";
import type { ArchivedChildren, ArchivedFolder } from "./records";

export interface ArchivedFolderViewProps {
  /** The shown path: the root's path or one under it. */
  path: string;
  /** The archived folder that holds `path`. */
  root: ArchivedFolder;
  rootLabel: string;
  archive: ArchiveController;
  onNavigate: (path: string) => void;
  /** Shows a toast. */
  onMessage: (text: string) => void;
  onSessionExpired: () => void;
}

// Server folder ids by "/"-rooted path, learnt from the archived roots and
// the listings shown during this page's life.
const knownFolderIds = new Map<string, string>();

const text = TextCatalog.archive;
const fullDate = whenFirstUsed(
  () => new Intl.DateTimeFormat("ca", { day: "2-digit", month: "2-digit", year: "numeric" }),
);

function fileDate(value: string | null | undefined): string {
  if (!value) return "";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? "" : fullDate().format(date);
}

function lastSegment(path: string): string {
  const segments = path.split("/").filter((segment) => segment !== "");
  return segments.length > 0 ? segments[segments.length - 1] : path;
}

/**
 * The element id of a row of the server's listing: "archived-" and the
 * URI-encoded id of the record, or none for a record without one (an id made
 * of "undefined" would name every such row at once).
 */
export function archivedRowId(key: unknown): string | undefined {
  return typeof key === "string" && key !== "" ? "archived-" + encodeURIComponent(key) : undefined;
}

export function ArchivedFolderView({
  path,
  root,
  rootLabel,
  archive,
  onNavigate,
  onMessage,
  onSessionExpired,
}: ArchivedFolderViewProps) {
  const { deviceId, isAdmin } = useArchiveState(archive);
  knownFolderIds.set(root.path, root.folderId);
  const folderId = knownFolderIds.get(path);

  const [listing, setListing] = useState<ArchivedChildren | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [attempt, setAttempt] = useState(0);

  // A deeper path that no listing of this page has shown (a view restored
  // after a restart) cannot be asked for: start again from the root.
  useEffect(() => {
    if (folderId === undefined) onNavigate(root.path);
  }, [folderId, root.path, onNavigate]);

  useEffect(() => {
    setListing(null);
    if (folderId === undefined || deviceId === null) return;
    let gone = false;
    getArchivedChildren(folderId, deviceId).then(
      (children) => {
        if (gone) return;
        const base = path.endsWith("/") ? path.slice(0, -1) : path;
        for (const folder of children.folders ?? []) knownFolderIds.set(`${base}/${folder.name}`, folder.folderId);
        setListing({ folders: children.folders ?? [], files: children.files ?? [] });
        setFailed(false);
      },
      (error) => {
        if (gone) return;
        if (isSessionExpired(error)) {
          onSessionExpired();
          return;
        }
        void uiLog("warn", `archive: children: ${failureText(error)}`);
        setFailed(true);
      },
    );
    return () => {
      gone = true;
    };
  }, [path, folderId, deviceId, onSessionExpired, attempt]);

  const makeAvailable = useCallback(
    async (period: AvailabilityPeriod) => {
      setBusy(true);
      const result = await archive.makeAvailable(root, period);
      setBusy(false);
      if (result.kind === "ok") onMessage(text.downloading);
      else if (result.kind === "noSpace")
        onMessage(
          fillTemplate(text.noSpace, {
            need: formatSize(result.needBytes + SPACE_MARGIN_BYTES),
            free: formatSize(result.freeBytes),
          }),
        );
      else onMessage(text.failed);
    },
    [archive, root, onMessage],
  );

  const unarchive = useCallback(async () => {
    setBusy(true);
    try {
      await archive.unarchive(root);
      onMessage(text.downloading);
    } catch (error) {
      if (isSessionExpired(error)) onSessionExpired();
      else onMessage(text.failed);
    } finally {
      setBusy(false);
      setConfirmOpen(false);
    }
  }, [archive, root, onMessage, onSessionExpired]);

  const base = path.endsWith("/") ? path.slice(0, -1) : path;
  const count = listing ? listing.folders.length + listing.files.length : 0;

  return (
    <div className="flex h-full min-h-0 flex-col" data-view="archived-folder">
      <header {...dragRegion} className="flex h-[52px] shrink-0 items-center gap-3 border-b border-line px-5">
        <Breadcrumb path={path} rootLabel={rootLabel} onNavigate={onNavigate}>
          {listing ? (
            <span className="ml-2 shrink-0 text-[12px] text-muted" data-item-count="">
              {pluralText(count, TextCatalog.folder.itemsOne, TextCatalog.folder.items)}
            </span>
          ) : null}
        </Breadcrumb>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2">
        <ArchiveBar
          availability={null}
          isAdmin={isAdmin}
          busy={busy}
          onMakeAvailable={(period) => void makeAvailable(period)}
          onPutBack={() => undefined}
          onUnarchive={() => setConfirmOpen(true)}
        />
        {failed && !listing ? (
          <EmptyState
            title={TextCatalog.folder.loadError}
            action={
              <Button variant="secondary" onClick={() => setAttempt((n) => n + 1)}>
                {TextCatalog.common.retry}
              </Button>
            }
          />
        ) : null}
        {listing && count === 0 ? <EmptyState title={text.empty} /> : null}
        {listing && count > 0 ? (
          <div role="grid" aria-label={lastSegment(path)}>
            {listing.folders.map((folder) => (
              <FileRow
                key={`folder-${folder.folderId}`}
                id={archivedRowId(folder.folderId)}
                name={folder.name}
                isDir
                dim
                secondary={formatSize(folder.sizeBytes)}
                onOpen={() => onNavigate(`${base}/${folder.name}`)}
              />
            ))}
            {listing.files.map((file) => (
              <FileRow
                key={`file-${file.fileId}`}
                id={archivedRowId(file.fileId)}
                name={file.name}
                secondary={formatSize(file.size)}
                time={fileDate(file.contentModifiedAt)}
                inert
              />
            ))}
          </div>
        ) : null}
      </div>
      <ConfirmDialog
        open={confirmOpen}
        onClose={() => {
          if (!busy) setConfirmOpen(false);
        }}
        onConfirm={() => void unarchive()}
        title={fillTemplate(text.unarchiveTitle, { name: lastSegment(root.path) })}
        description={text.unarchiveBody}
        confirmLabel={text.unarchive}
        cancelLabel={TextCatalog.common.cancel}
        variant="primary"
        loading={busy}
      />
    </div>
  );
}
