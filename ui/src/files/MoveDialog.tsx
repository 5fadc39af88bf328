// The folder picker for moving files: browses the synchronised folder's tree
// through the back end's listing, offers only folders that are already here,
// and refuses the root and the files' own folder.
import { useEffect, useState } from "react";
import { ChevronRight, Folder } from "lucide-react";
import { listFolder } from "../ipc/syncBridge";
import type { Entry } from "../ipc/types";
import { Button, Modal } from "../kit";
import { fillTemplate, TextCatalog } from "../text/catalog";
import { clientOf } from "../shared/paths";

export interface MoveDialogProps {
  /** The files to move; the dialog is closed while this is null. */
  paths: readonly string[] | null;
  /** The folder the picker opens in. */
  startAt: string;
  rootLabel: string;
  /** The move is being carried out: nothing may close the dialog. */
  busy: boolean;
  onClose: () => void;
  onMove: (into: string) => void;
}

const text = TextCatalog.move;

function segmentsOf(path: string): string[] {
  return path.split("/").filter((segment) => segment !== "");
}

/** A folder as compared with a file's parent: the root is the empty text. */
function folderKey(path: string): string {
  const segments = segmentsOf(path);
  return segments.length === 0 ? "" : "/" + segments.join("/");
}

function parentKey(path: string): string {
  return path.slice(0, Math.max(0, path.lastIndexOf("/")));
}

export function MoveDialog({ paths, startAt, rootLabel, busy, onClose, onMove }: MoveDialogProps) {
  const [opened, setOpened] = useState<string | null>(null);
  const [folder, setFolder] = useState(startAt);
  const [subfolders, setSubfolders] = useState<{ folder: string; list: Entry[] } | null>(null);

  // Each opening (new files or a new start) starts again where the shell says;
  // compared by content, so that a caller redrawing with an equal list does
  // not undo the user's navigation.
  const opening = paths ? JSON.stringify([startAt, ...paths]) : null;
  if (opening !== opened) {
    setOpened(opening);
    if (opening !== null) setFolder(startAt);
  }

  const open = paths !== null;
  useEffect(() => {
    if (!open) return;
    let left = false;
    const show = (list: Entry[]) => {
      // An answer for a folder the user has already left is not shown.
      if (!left) setSubfolders({ folder, list });
    };
    listFolder(folder).then(
      (entries) => show(entries.filter((entry) => entry.isDir && !entry.incoming)),
      () => show([]),
    );
    return () => {
      left = true;
    };
  }, [open, folder, opening]);

  if (!paths) return null;

  const current = folderKey(folder);
  const segments = segmentsOf(folder);
  const listed = subfolders && subfolders.folder === folder ? subfolders.list : null;
  const sameFolder = paths.every((path) => parentKey(path) === current);
  const sourceClient = paths.length > 0 ? clientOf(paths[0]) : null;
  const targetClient = segments[0] ?? null;
  const otherClient = targetClient !== null && targetClient !== sourceClient;
  const atRoot = current === "";

  return (
    <Modal
      open
      onClose={onClose}
      dismissDisabled={busy}
      title={paths.length === 1 ? text.titleOne : text.title}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            {TextCatalog.common.cancel}
          </Button>
          <Button loading={busy} disabled={sameFolder || atRoot} onClick={() => onMove(folder)}>
            {text.here}
          </Button>
        </>
      }
    >
      <nav className="mb-2 flex flex-wrap items-center gap-0.5 text-[13px]" aria-label={text.title} data-move-path>
        <button type="button" className="rounded px-1 text-muted hover:bg-hover" onClick={() => setFolder("/")}>
          {rootLabel}
        </button>
        {segments.map((segment, index) => {
          const last = index === segments.length - 1;
          return (
            <span key={index} className="flex items-center gap-0.5">
              <ChevronRight size={16} className="text-faint" aria-hidden="true" />
              <button
                type="button"
                className={`rounded px-1 hover:bg-hover ${last ? "font-semibold text-ink" : "text-muted"}`}
                onClick={() => setFolder("/" + segments.slice(0, index + 1).join("/"))}
              >
                {segment}
              </button>
            </span>
          );
        })}
      </nav>
      <div
        // A list box only while it lists folders: one with no option tells
        // assistive technology of a list that is broken, not of an empty folder.
        {...(listed && listed.length > 0 ? { role: "listbox", "aria-label": text.title } : {})}
        className="h-64 overflow-y-auto rounded-lg border border-line py-1"
        data-move-list
      >
        {listed === null ? (
          <div className="px-3 py-2 text-[13px] text-muted">{TextCatalog.common.loading}</div>
        ) : listed.length === 0 ? (
          <div className="px-3 py-2 text-[13px] text-muted">{text.empty}</div>
        ) : (
          listed.map((entry) => (
            <button
              key={entry.path}
              type="button"
              role="option"
              aria-selected={false}
              className="flex h-8 w-full items-center gap-2 px-3 text-left text-[13px] text-ink hover:bg-hover"
              onClick={() => setFolder(entry.path)}
            >
              <Folder size={16} className="shrink-0 text-muted" aria-hidden="true" />
              <span className="min-w-0 flex-1 truncate">{entry.name}</span>
              <ChevronRight size={16} className="shrink-0 text-faint" aria-hidden="true" />
            </button>
          ))
        )}
      </div>
      <p className="mt-2 min-h-[18px] text-[12px] text-muted" data-move-note>
        {sameFolder ? text.sameFolder : otherClient ? fillTemplate(text.otherClient, { client: targetClient }) : ""}
      </p>
    </Modal>
  );
}
