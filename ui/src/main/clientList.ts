// The client folders the sidebar lists: the folders at the root of the
// synchronised folder, plus the archived ones that are not on this computer.
import type { Entry } from "../ipc/types";
import { whenFirstUsed } from "../text/lazy";

/** The part of the archive policy the list needs. */
export interface ArchivedPaths {
  archived: ReadonlyArray<{ path: string }>;
}

export interface ClientItem {
  name: string;
  path: string;
  /** The listing's entry when the folder is on this computer. */
  entry: Entry | null;
  archived: boolean;
}

const collator = whenFirstUsed(() => new Intl.Collator("ca", { sensitivity: "base" }));

/** Folds a text for matching: Catalan lower case, accents dropped. */
export function foldForFilter(text: string): string {
  return text.toLocaleLowerCase("ca").normalize("NFD").replace(/\p{M}/gu, "");
}

/** The archived folders that are client folders (one level under the root). */
export function archivedTopLevel(policy: ArchivedPaths | null): Set<string> {
  const paths = new Set<string>();
  for (const folder of policy?.archived ?? []) {
    const path = folder.path;
    if (typeof path === "string" && path.length > 1 && path.lastIndexOf("/") === 0) paths.add(path);
  }
  return paths;
}

export function buildClientList(
  listing: readonly Entry[] | null,
  policy: ArchivedPaths | null,
  filter: string,
  showArchived: boolean,
): ClientItem[] {
  const archived = archivedTopLevel(policy);
  const present: ClientItem[] = (listing ?? [])
    .filter((entry) => entry.isDir)
    .map((entry) => ({ name: entry.name, path: entry.path, entry, archived: archived.has(entry.path) }));
  const presentPaths = new Set(present.map((item) => item.path));
  const absent: ClientItem[] = [...archived]
    .filter((path) => !presentPaths.has(path))
    .map((path) => ({ name: path.slice(1), path, entry: null, archived: true }));
  // The sort is stable, so equal names keep present folders first, in listing order.
  const items = [...present, ...absent].sort((a, b) => collator().compare(a.name, b.name));

  const folded = foldForFilter(filter.trim());
  if (folded !== "") return items.filter((item) => foldForFilter(item.name).includes(folded));
  return items.filter((item) => showArchived || !item.archived);
}

/** Which message stands above the list, if any. */
export function clientListMessage(
  listing: readonly Entry[] | null,
  shown: readonly ClientItem[],
): "noClients" | "noMatch" | null {
  if (listing === null) return null;
  if (listing.length === 0) return "noClients";
  return shown.length === 0 ? "noMatch" : null;
}

/** The client folder a view path lies in: "/Client/2024" gives "/Client". */
export function clientOfViewPath(path: string): string | null {
  const segment = path.split("/").filter((part) => part !== "")[0];
  return segment === undefined ? null : `/${segment}`;
}

export const SHOW_ARCHIVED_KEY = "cavendrel-sync.sidebar.showArchived";

export function readShowArchived(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(SHOW_ARCHIVED_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeShowArchived(show: boolean, storage: Pick<Storage, "setItem"> | null): void {
  try {
    storage?.setItem(SHOW_ARCHIVED_KEY, show ? "1" : "0");
  } catch {
    // A flag that cannot be kept only resets to hidden next time.
  }
}
