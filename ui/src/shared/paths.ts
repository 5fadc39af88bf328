// Paths inside the synchronised folder: "/"-rooted, "/" between segments. The
// top-level folders are the firm's client folders.

/** The canonical form: NFC, forward slashes, exactly one leading "/" ("a\\b" gives "/a/b"). */
export function toServerPath(path: string): string {
  return "/" + path.normalize("NFC").replace(/\\/g, "/").replace(/^\/+/, "");
}

/** The folders a path lies in, from the top: "/Client/2024/f.pdf" gives ["Client", "2024"]. */
export function parentSegments(path: string): string[] {
  return toServerPath(path).split("/").filter((segment) => segment !== "").slice(0, -1);
}

/** The client folder an item belongs to, or null for an item directly in the root. */
export function clientOf(path: string): string | null {
  return parentSegments(path)[0] ?? null;
}

/** The folder a path lies in: "/" followed by its parent segments ("/" at the root). */
export function parentFolder(path: string): string {
  return "/" + parentSegments(path).join("/");
}

/** A list's element id for the row of a path. */
export function entryElementId(path: string): string {
  return "entry-" + encodeURIComponent(path);
}
