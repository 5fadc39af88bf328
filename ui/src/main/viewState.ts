// Which view the main screen shows, remembered between runs.

export type ViewState =
  | { kind: "recents" }
  | { kind: "settings" }
  | { kind: "problems" }
  | { kind: "folder"; path: string };

export type ViewKind = ViewState["kind"];

export const VIEW_KEY = "cavendrel-sync.view";

export const DEFAULT_VIEW: ViewState = { kind: "recents" };

/**
 * Reads a stored view. Only a well-formed one counts; anything else (no key,
 * storage that cannot be read, text that is not JSON, an unknown kind, a
 * folder without a text path) gives the activity view.
 */
export function parseViewState(text: string | null): ViewState {
  if (text === null) return DEFAULT_VIEW;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return DEFAULT_VIEW;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return DEFAULT_VIEW;
  const record = value as Record<string, unknown>;
  switch (record.kind) {
    case "recents":
    case "settings":
    case "problems":
      return { kind: record.kind };
    case "folder":
      return typeof record.path === "string" ? { kind: "folder", path: record.path } : DEFAULT_VIEW;
    default:
      return DEFAULT_VIEW;
  }
}

export function readViewState(storage: Pick<Storage, "getItem"> | null = safeStorage()): ViewState {
  try {
    return parseViewState(storage ? storage.getItem(VIEW_KEY) : null);
  } catch {
    return DEFAULT_VIEW;
  }
}

/** Stores the view; a storage that refuses the write is ignored. */
export function writeViewState(view: ViewState, storage: Pick<Storage, "setItem"> | null = safeStorage()): void {
  try {
    storage?.setItem(VIEW_KEY, JSON.stringify(view));
  } catch {
    // The view is a convenience; losing it only means the next run opens the activity view.
  }
}

/** The page's persistent storage, or null where even touching it throws. */
export function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function sameView(a: ViewState, b: ViewState): boolean {
  if (a.kind !== b.kind) return false;
  return a.kind !== "folder" || a.path === (b as { path: string }).path;
}
