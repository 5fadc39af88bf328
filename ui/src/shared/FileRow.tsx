import { memo, useState, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import {
  CircleMinus,
  ExternalLink,
  File,
  FileArchive,
  FileSpreadsheet,
  FileText,
  Folder,
  FolderOpen,
  Image,
  Send,
  Trash,
} from "lucide-react";
import { TextCatalog } from "../text/catalog";
import { statusLooks, type FileStatus } from "./fileStatus";
import { StatusBadge } from "./StatusBadge";

const TYPE_RULES: ReadonlyArray<[RegExp, typeof File]> = [
  [/\.(pdf|txt|rtf|doc|docx|odt|pages|xml)$/i, FileText],
  [/\.(jpg|jpeg|png|gif|heic|heif|webp|tif|tiff|bmp)$/i, Image],
  [/\.(xls|xlsx|xlsm|csv|ods|numbers)$/i, FileSpreadsheet],
  [/\.(zip|rar|7z|tar|gz)$/i, FileArchive],
];

/** The kind of a file by the end of its name: document, picture, table, archive or other. */
export function fileTypeOf(name: string): "document" | "picture" | "table" | "archive" | "other" {
  const kinds = ["document", "picture", "table", "archive"] as const;
  const index = TYPE_RULES.findIndex(([pattern]) => pattern.test(name));
  return index < 0 ? "other" : kinds[index];
}

export function FileTypeIcon({ name, className = "" }: { name: string; className?: string }) {
  const Icon = TYPE_RULES.find(([pattern]) => pattern.test(name))?.[1] ?? File;
  return <Icon size={18} aria-hidden className={className} data-file-type={fileTypeOf(name)} />;
}

export interface RowActionProps {
  label: string;
  onClick: () => void;
  icon: ReactNode;
}

/** A 28 px icon button of a row's hover group; its click stays with it. */
export function RowAction({ label, onClick, icon }: RowActionProps) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
      onDoubleClick={(event) => event.stopPropagation()}
      className="inline-flex h-7 w-7 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink"
    >
      {icon}
    </button>
  );
}

export interface FileRowProps {
  id?: string;
  name: string;
  secondary?: ReactNode;
  isDir?: boolean;
  status?: FileStatus | null;
  time?: string;
  selected?: boolean;
  /** The row the list's keyboard steps start from: it draws the list's focus ring. */
  current?: boolean;
  /** Not on this computer (yet): cannot be opened, revealed or deleted. */
  inert?: boolean;
  gone?: boolean;
  dim?: boolean;
  tag?: string | null;
  /** The key by which a marquee selection finds the row. */
  selectKey?: string | null;
  onSelect?: (event: MouseEvent) => void;
  onOpen?: () => void;
  onReveal?: () => void;
  onNotify?: () => void;
  onDelete?: () => void;
  onExclude?: () => void;
  style?: CSSProperties;
}

function FileRowImpl({
  id,
  name,
  secondary,
  isDir = false,
  status,
  time,
  selected = false,
  current = false,
  inert = false,
  gone = false,
  dim = false,
  tag,
  selectKey,
  onSelect,
  onOpen,
  onReveal,
  onNotify,
  onDelete,
  onExclude,
  style,
}: FileRowProps) {
  const label = status ? `${name}, ${statusLooks[status.key].text}` : name;
  const iconColour = inert || dim ? "text-faint" : "text-muted";
  // On the selected row's tint the muted grey is too faint to read: secondary text turns to the body colour.
  const secondaryColour = selected ? "text-body" : "text-muted";
  const nameColour = gone ? `${secondaryColour} line-through` : inert || dim ? secondaryColour : "text-ink";
  const open = !inert && onOpen ? onOpen : undefined;
  // The hover actions exist only under the pointer: a long list scrolls by
  // creating rows, and four icon buttons in every one of them were a good
  // part of what each new row cost, for buttons nobody could see.
  const [pointed, setPointed] = useState(false);

  return (
    <div
      id={id}
      role="row"
      aria-selected={selected}
      aria-label={label}
      tabIndex={-1}
      data-current={current || undefined}
      data-select-key={selectKey ?? undefined}
      data-inert={inert || undefined}
      style={style}
      onMouseEnter={() => setPointed(true)}
      onMouseLeave={() => setPointed(false)}
      onClick={(event) => onSelect?.(event)}
      onDoubleClick={() => open?.()}
      onKeyDown={(event) => {
        if (event.key !== "Enter" || event.target !== event.currentTarget) return;
        event.stopPropagation();
        open?.();
      }}
      className={
        "group grid h-[46px] grid-cols-[22px_minmax(0,1fr)_auto_72px] items-center gap-3 rounded-md px-3 " +
        (selected ? "bg-selected" : "hover:bg-hover")
      }
    >
      <div role="gridcell" className={`relative flex h-[18px] w-[18px] items-center justify-center ${iconColour}`}>
        {isDir ? <Folder size={18} fill="currentColor" aria-hidden /> : <FileTypeIcon name={name} />}
        <StatusBadge status={status} />
      </div>
      <div role="gridcell" className="min-w-0">
        <div className="flex min-w-0 items-center gap-2">
          <span className={`truncate text-[13px] font-medium ${nameColour}`} data-row-name>
            {name}
          </span>
          {tag ? (
            <span className="shrink-0 rounded bg-tone-neutral-bg px-1.5 py-px text-[11px] font-medium text-tone-neutral">
              {tag}
            </span>
          ) : null}
        </div>
        {secondary ? <div className={`truncate text-[12px] ${secondaryColour}`}>{secondary}</div> : null}
      </div>
      <div role="gridcell" className="flex items-center justify-end">
        {onNotify ? (
          <button
            type="button"
            onClick={(event) => {
              event.stopPropagation();
              onNotify();
            }}
            onDoubleClick={(event) => event.stopPropagation()}
            className="mr-1 inline-flex h-7 items-center gap-1.5 rounded-md border border-line-strong bg-raised px-2.5 text-[12px] font-medium text-ink hover:bg-hover"
          >
            <Send size={14} className="text-accent" aria-hidden />
            {TextCatalog.file.notifyAgain}
          </button>
        ) : null}
        {pointed ? (
          <div className="flex items-center" data-row-actions>
            {open && !isDir ? (
              <RowAction label={TextCatalog.file.open} onClick={open} icon={<ExternalLink size={16} aria-hidden />} />
            ) : null}
            {!inert && onReveal ? (
              <RowAction label={TextCatalog.file.reveal} onClick={onReveal} icon={<FolderOpen size={16} aria-hidden />} />
            ) : null}
            {onExclude ? (
              <RowAction label={TextCatalog.file.exclude} onClick={onExclude} icon={<CircleMinus size={16} aria-hidden />} />
            ) : null}
            {!inert && onDelete ? (
              <RowAction label={TextCatalog.file.delete} onClick={onDelete} icon={<Trash size={16} aria-hidden />} />
            ) : null}
          </div>
        ) : null}
      </div>
      <div role="gridcell" className={`text-right text-[12px] tabular-nums ${secondaryColour}`}>
        {time}
      </div>
    </div>
  );
}

/**
 * A line of a file list that is no file: a notice, an empty state, a loading
 * placeholder. The list is a grid, whose lines are rows of cells, so that the
 * rows' own buttons are cells' content and not nested in an item.
 */
export function GridLine({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div role="row" className={className}>
      <div role="gridcell">{children}</div>
    </div>
  );
}

/** One row of any file list: icon with status badge, name, actions and time. */
export const FileRow = memo(FileRowImpl);
