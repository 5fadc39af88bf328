import { Archive, Clock, Folder, RefreshCw, Search, Settings, TriangleAlert, type LucideIcon } from "lucide-react";
import { memo, useMemo, useState, type ReactNode } from "react";
import type { OverviewFeed } from "../ipc/syncBridge";
import type { Entry, Overview } from "../ipc/types";
import { dragRegion } from "../kit";
import { TextCatalog } from "../text/catalog";
import {
  archivedTopLevel,
  buildClientList,
  clientListMessage,
  clientOfViewPath,
  readShowArchived,
  writeShowArchived,
  type ArchivedPaths,
  type ClientItem,
} from "./clientList";
import { StatusCard } from "./StatusCard";
import { safeStorage, type ViewState } from "./viewState";

export interface SidebarProps {
  view: ViewState;
  onNavigate: (view: ViewState) => void;
  overview: Overview | null;
  /** The root listing of the synchronised folder, or null before the first answer. */
  clients: Entry[] | null;
  /** The archive policy, or null before the first answer. */
  policy: ArchivedPaths | null;
  /** The main screen's overview feed, for the status card's "checked" time. */
  overviewFeed?: OverviewFeed | null;
}

interface SidebarItemProps {
  icon: LucideIcon;
  label: string;
  active?: boolean;
  dimmed?: boolean;
  trailing?: ReactNode;
  onClick: () => void;
}

function SidebarItem({ icon: Icon, label, active = false, dimmed = false, trailing, onClick }: SidebarItemProps) {
  // A dimmed item (an archived client) is still a control: it reads in the
  // muted grey, which keeps a readable contrast, not in the faint one.
  const look = active
    ? "bg-selected font-medium text-ink"
    : dimmed
      ? "text-muted hover:bg-hover hover:text-body"
      : "text-body hover:bg-hover hover:text-ink";
  const iconLook = active ? "text-accent" : dimmed ? "" : "text-muted";
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      className={`flex h-[30px] w-full shrink-0 items-center gap-2.5 rounded-md px-2.5 text-left text-[13px] ${look}`}
    >
      <Icon size={16} aria-hidden="true" className={`shrink-0 ${iconLook}`} />
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {trailing}
    </button>
  );
}

function ClientMark({ item }: { item: ClientItem }) {
  if (item.archived) {
    return (
      <Archive size={14} role="img" aria-label={TextCatalog.archive.archived} className="shrink-0 text-faint" />
    );
  }
  switch (item.entry?.local.kind) {
    case "error":
    case "conflict":
      return (
        <TriangleAlert size={14} role="img" aria-label={TextCatalog.file.syncError} className="shrink-0 text-tone-danger" />
      );
    case "downloading":
    case "uploading":
    case "queued":
      return (
        <RefreshCw
          size={14}
          role="img"
          aria-label={TextCatalog.sync.syncing}
          className="shrink-0 text-tone-progress motion-safe:animate-spin"
        />
      );
    default:
      return null;
  }
}

/** Drawn again only when one of its attributes changes, not with every change of the main screen. */
export const Sidebar = memo(function Sidebar({ view, onNavigate, overview, clients, policy, overviewFeed }: SidebarProps) {
  const [filter, setFilter] = useState("");
  const [showArchived, setShowArchived] = useState(() => readShowArchived(safeStorage()));

  const items = useMemo(
    () => buildClientList(clients, policy, filter, showArchived),
    [clients, policy, filter, showArchived],
  );
  const hasArchived = useMemo(() => archivedTopLevel(policy).size > 0, [policy]);
  const message = clientListMessage(clients, items);
  const activeClient = view.kind === "folder" ? clientOfViewPath(view.path) : null;

  const flipArchived = () => {
    const next = !showArchived;
    setShowArchived(next);
    writeShowArchived(next, safeStorage());
  };
  const archivedLabel = showArchived ? TextCatalog.nav.hideArchived : TextCatalog.nav.showArchived;

  return (
    <nav aria-label={TextCatalog.appName} className="sidebar-surface flex h-full min-h-0 flex-col border-r border-line">
      <div className="sidebar-drag" {...dragRegion} />
      <div className="px-2.5">
        <SidebarItem
          icon={Clock}
          label={TextCatalog.nav.recents}
          active={view.kind === "recents"}
          onClick={() => onNavigate({ kind: "recents" })}
        />
      </div>
      <div className="mt-4 mb-1 flex h-6 items-center justify-between pr-2.5 pl-5">
        <span className="text-[11px] font-semibold text-muted">{TextCatalog.nav.clients}</span>
        {hasArchived ? (
          <button
            type="button"
            onClick={flipArchived}
            aria-pressed={showArchived}
            aria-label={archivedLabel}
            title={archivedLabel}
            className={
              "inline-flex size-6 items-center justify-center rounded-md transition-colors duration-150 " +
              (showArchived ? "bg-selected text-accent" : "text-faint hover:bg-hover hover:text-ink")
            }
          >
            <Archive size={14} aria-hidden="true" />
          </button>
        ) : null}
      </div>
      <div className="relative mx-2.5 mb-1.5">
        <Search
          size={14}
          aria-hidden="true"
          className="pointer-events-none absolute top-1/2 left-2 -translate-y-1/2 text-faint"
        />
        <input
          type="search"
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
          placeholder={TextCatalog.nav.filterClients}
          aria-label={TextCatalog.nav.filterClients}
          className="h-7 w-full rounded-md border border-line bg-raised/70 pr-2 pl-7 text-[12px] text-ink placeholder:text-faint focus:border-accent focus:shadow-field-focus focus:outline-none"
        />
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-px overflow-y-auto px-2.5" data-testid="client-list">
        {message ? (
          <p className="px-2.5 py-1 text-[12px] text-muted">
            {message === "noClients" ? TextCatalog.nav.noClients : TextCatalog.nav.noMatch}
          </p>
        ) : null}
        {items.map((item) => (
          <SidebarItem
            key={item.path}
            icon={Folder}
            label={item.name}
            active={activeClient === item.path}
            dimmed={item.archived}
            trailing={<ClientMark item={item} />}
            onClick={() => onNavigate({ kind: "folder", path: item.path })}
          />
        ))}
      </div>
      <div className="px-2.5 py-1.5">
        <SidebarItem
          icon={Settings}
          label={TextCatalog.nav.settings}
          active={view.kind === "settings"}
          onClick={() => onNavigate({ kind: "settings" })}
        />
      </div>
      <StatusCard overview={overview} onNavigate={onNavigate} feed={overviewFeed} />
    </nav>
  );
});
