// The interface's owner of the firm's archive policy. It lives as long as the
// main screen and works in the background whether the window is shown or
// hidden: it fetches the policy, turns it into the set of folders that must
// not stay on this computer, hands that set to the back end (which deletes
// local copies once the server holds every file), releases availabilities
// that have ended, watches the free space, and carries out the user's
// make-available, put-back and un-archive requests.
//
// It is a plain class; React components read it through `useArchiveState`.
import { stMyId, uiLog } from "../ipc/ipcBridge";
import { isArchivePolicy } from "../firm/answers";
import { sameContent } from "../ipc/sameContent";
import type { AvailabilityPeriod } from "../text/catalog";
import { archiveApply, archiveDiskSpace } from "./bridge";
import { isSessionExpired } from "../firm/client";
import {
  activeAvailability,
  archivedList,
  availabilityList,
  INITIAL_ARCHIVE_STATE,
  type ArchiveState,
} from "../shared/archivePolicy";
import { firmArchiveServer, type ArchiveServer } from "./firmCalls";
import type { ArchivedFolder, ArchivePolicy, PathOutcome, Space, Target } from "./records";

export type { ArchivedChildren, ArchivedFolder, ArchivePolicy, Availability, PathOutcome, Space, Target } from "./records";
export type { AvailabilityPeriod } from "../text/catalog";
export type { ArchiveServer } from "./firmCalls";
export type { ArchiveState } from "../shared/archivePolicy";

export const RUN_INTERVAL_MS = 600_000;
export const RETRY_DELAY_MS = 120_000;
/** Room that must stay free after a folder comes back: 5 GiB. */
export const SPACE_MARGIN_BYTES = 5 * 1024 ** 3;
export const RETURNING_KEY = "cavendrel-sync.archive.returning";

export type MakeAvailableResult =
  | { kind: "ok" }
  | { kind: "noSpace"; needBytes: number; freeBytes: number }
  | { kind: "failed" };

/** The back-end commands the controller calls. */
export interface ArchiveHost {
  myId(): Promise<string>;
  apply(targets: Target[]): Promise<PathOutcome[]>;
  diskSpace(): Promise<Space>;
  log(message: string): void;
}

export interface ArchiveDependencies {
  server: ArchiveServer;
  host: ArchiveHost;
  /** Persistent storage of the web view; null when it cannot be reached. */
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  /** Tells a session-expired failure from the others. */
  isSessionExpired(error: unknown): boolean;
}

// ---- policy helpers ------------------------------------------------------

/**
 * Whether a server-given path may name a folder to delete locally: it must
 * name something below the synchronised folder's root and never step out of
 * it or back onto it.
 */
export function isSafeTargetPath(path: unknown): path is string {
  if (typeof path !== "string" || path.length === 0 || path.includes("\0")) return false;
  const segments = path.split("/").filter((segment) => segment !== "");
  if (segments.length === 0) return false;
  return segments.every((segment) => segment !== "." && segment !== "..");
}

/**
 * The whole set of folders that must be archived on this computer, in the
 * policy's order: those without an active availability, and those the user
 * is putting back. Paths that could reach outside a client folder are left
 * out and handed to `onUnsafe`.
 */
export function archiveTargets(
  policy: ArchivePolicy,
  returning: Iterable<string>,
  onUnsafe: (folder: ArchivedFolder) => void = () => undefined,
): Target[] {
  const back = new Set(returning);
  const targets: Target[] = [];
  for (const folder of archivedList(policy)) {
    if (!back.has(folder.folderId) && activeAvailability(policy, folder)) continue;
    if (!isSafeTargetPath(folder.path)) {
      onUnsafe(folder);
      continue;
    }
    targets.push({ path: folder.path, folderId: folder.folderId });
  }
  return targets;
}

/** Ids of the availabilities whose folders the back end reports freed here. */
export function availabilitiesToRelease(policy: ArchivePolicy, freedPaths: Iterable<string>): string[] {
  const freed = new Set(freedPaths);
  const ids = new Set(archivedList(policy).filter((folder) => freed.has(folder.path)).map((f) => f.folderId));
  return availabilityList(policy)
    .filter((entry) => ids.has(entry.folderId))
    .map((entry) => entry.folderId);
}

/** End of an availability starting at `now` (UTC); null for good. Throws on a bad `now`. */
export function availableUntil(period: AvailabilityPeriod, now: string): string | null {
  if (period === "always") return null;
  const date = new Date(now);
  if (Number.isNaN(date.getTime())) throw new Error(`bad date-time: ${now}`);
  switch (period) {
    case "day":
      date.setUTCDate(date.getUTCDate() + 1);
      break;
    case "week":
      date.setUTCDate(date.getUTCDate() + 7);
      break;
    case "month":
      // Keeps the day of the month; one past the new month's end carries over.
      date.setUTCMonth(date.getUTCMonth() + 1);
      break;
  }
  return date.toISOString();
}

/** Whether a folder of `sizeBytes` leaves the margin free on the volume. */
export function fitsWithMargin(sizeBytes: number, freeBytes: number): boolean {
  return sizeBytes + SPACE_MARGIN_BYTES <= freeBytes;
}

// ---- returning list ------------------------------------------------------

/** Ids of the folders being put back, in the order they were added. */
export function readReturning(storage: Pick<Storage, "getItem"> | null): string[] {
  try {
    const text = storage?.getItem(RETURNING_KEY);
    if (text == null) return [];
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return [...new Set(value.filter((item): item is string => typeof item === "string"))];
  } catch {
    return [];
  }
}

export function writeReturning(storage: Pick<Storage, "setItem"> | null, ids: Iterable<string>): void {
  try {
    storage?.setItem(RETURNING_KEY, JSON.stringify([...new Set(ids)]));
  } catch {
    // A list that could not be stored is asked for again by the next put-back.
  }
}

// ---- reporting -----------------------------------------------------------

/** The text of a failure: a host rejection's text, or an error's name and message. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

// ---- controller ----------------------------------------------------------

function defaultStorage(): Pick<Storage, "getItem" | "setItem"> | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function defaultDependencies(): ArchiveDependencies {
  return {
    server: firmArchiveServer,
    host: {
      myId: stMyId,
      apply: archiveApply,
      diskSpace: archiveDiskSpace,
      log: (message) => void uiLog("warn", message),
    },
    storage: defaultStorage(),
    isSessionExpired,
  };
}

export class ArchiveController {
  private readonly deps: ArchiveDependencies;
  private state: ArchiveState = INITIAL_ARCHIVE_STATE;
  private readonly listeners = new Set<() => void>();

  private started = false;
  private stopped = false;
  private hasApplied = false;
  private lastVersion: unknown = undefined;
  private retryNeeded = false;
  private running = false;
  private runAgain = false;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private intervalTimer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly onSessionExpired: () => void,
    dependencies: Partial<ArchiveDependencies> = {},
  ) {
    this.deps = { ...defaultDependencies(), ...dependencies };
  }

  get policy(): ArchivePolicy | null {
    return this.state.policy;
  }
  get deviceId(): string | null {
    return this.state.deviceId;
  }
  get isAdmin(): boolean {
    return this.state.isAdmin;
  }
  get space(): Space | null {
    return this.state.space;
  }

  /** The published values; a new object after every change. */
  readonly getState = (): ArchiveState => this.state;

  /** Calls `listener` after every change of the published values. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Begins the work: the first run, the ten-minute rhythm and the role. */
  start(): void {
    if (this.started || this.stopped) return;
    this.started = true;
    this.intervalTimer = setInterval(() => void this.run(), RUN_INTERVAL_MS);
    void this.run();
    this.deps.server.getUserRole().then(
      (role) => {
        if (!this.stopped) this.publish({ isAdmin: role === "admin" });
      },
      (error) => this.report("role", error),
    );
  }

  /** Ends the work; the published values are discarded, the returning list kept. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.intervalTimer !== null) clearInterval(this.intervalTimer);
    this.intervalTimer = null;
    this.cancelRetry();
    this.runAgain = false;
    this.state = INITIAL_ARCHIVE_STATE;
    this.notify();
  }

  /**
   * One pass over the policy. While a pass is in progress, asks for one
   * repeat after it and returns at once. Never fails.
   */
  async run(): Promise<void> {
    if (this.stopped) return;
    if (this.running) {
      this.runAgain = true;
      return;
    }
    this.running = true;
    this.cancelRetry();
    try {
      await this.pass();
    } catch (error) {
      this.retryNeeded = true;
      this.report("apply", error);
    } finally {
      this.running = false;
      if (!this.stopped) {
        if (this.runAgain) {
          this.runAgain = false;
          void this.run();
        } else if (this.retryNeeded) {
          this.retryTimer = setTimeout(() => {
            this.retryTimer = null;
            void this.run();
          }, RETRY_DELAY_MS);
        }
      }
    }
  }

  async makeAvailable(folder: ArchivedFolder, period: AvailabilityPeriod): Promise<MakeAvailableResult> {
    try {
      const space = await this.deps.host.diskSpace();
      this.publish({ space });
      if (!fitsWithMargin(folder.sizeBytes, space.free)) {
        return { kind: "noSpace", needBytes: folder.sizeBytes, freeBytes: space.free };
      }
      const deviceId = await this.ensureDeviceId();
      const now = this.state.policy?.now || new Date().toISOString();
      await this.deps.server.requestAvailability(deviceId, folder.folderId, availableUntil(period, now));
      const returning = readReturning(this.deps.storage);
      if (returning.includes(folder.folderId)) {
        writeReturning(this.deps.storage, returning.filter((id) => id !== folder.folderId));
      }
      await this.run();
      return { kind: "ok" };
    } catch (error) {
      this.report("make available", error);
      return { kind: "failed" };
    }
  }

  /** Sends an available folder back to the archive on this computer. Never fails. */
  async putBack(folder: ArchivedFolder): Promise<void> {
    const returning = readReturning(this.deps.storage);
    if (!returning.includes(folder.folderId)) returning.push(folder.folderId);
    writeReturning(this.deps.storage, returning);
    this.retryNeeded = true;
    await this.run();
  }

  /** Un-archives the folder for the whole firm; fails with the server's error. */
  async unarchive(folder: ArchivedFolder): Promise<void> {
    await this.deps.server.setFolderArchived(folder.folderId, false);
    await this.run();
  }

  // ---- internals ----

  private async pass(): Promise<void> {
    const deviceId = await this.ensureDeviceId();
    const policy = await this.deps.server.getArchivePolicy(deviceId);
    // Every archived folder that is not among the targets comes back to this
    // computer: an answer that only looks like a policy must change nothing.
    if (!isArchivePolicy(policy)) throw new Error("the firm's archive policy is malformed");
    if (this.stopped) return;
    this.publish({ policy });

    this.deps.host.diskSpace().then(
      (space) => {
        if (!this.stopped) this.publish({ space });
      },
      () => undefined,
    );

    const stored = readReturning(this.deps.storage);
    const known = new Set(availabilityList(policy).map((entry) => entry.folderId));
    const returning = stored.filter((id) => known.has(id));
    if (returning.length !== stored.length) writeReturning(this.deps.storage, returning);

    if (this.hasApplied && policy.version === this.lastVersion && !this.retryNeeded && returning.length === 0) return;

    const targets = archiveTargets(policy, returning, (folder) =>
      this.deps.host.log(`archive: unsafe folder path left out: ${JSON.stringify(folder.path)}`),
    );
    const outcomes = await this.deps.host.apply(targets);
    if (this.stopped) return;
    const list = Array.isArray(outcomes) ? outcomes : [];
    this.retryNeeded = list.length !== targets.length || list.some((outcome) => outcome.freed !== true);
    this.hasApplied = true;
    this.lastVersion = policy.version;

    const freedPaths = list.filter((outcome) => outcome.freed === true).map((outcome) => outcome.path);
    const released: string[] = [];
    try {
      for (const folderId of availabilitiesToRelease(policy, freedPaths)) {
        if (this.stopped) return;
        await this.deps.server.releaseAvailability(deviceId, folderId);
        released.push(folderId);
      }
    } finally {
      if (released.length > 0) {
        const gone = new Set(released);
        writeReturning(
          this.deps.storage,
          readReturning(this.deps.storage).filter((id) => !gone.has(id)),
        );
      }
    }
    // The policy that no longer lists the released availabilities.
    if (released.length > 0) this.runAgain = true;
  }

  private async ensureDeviceId(): Promise<string> {
    if (this.state.deviceId !== null) return this.state.deviceId;
    const id = await this.deps.host.myId();
    if (typeof id !== "string" || id === "") throw new Error("no device id");
    if (!this.stopped) this.publish({ deviceId: id });
    return id;
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private report(subject: string, error: unknown): void {
    if (this.deps.isSessionExpired(error)) {
      if (!this.stopped) this.onSessionExpired();
      return;
    }
    this.deps.host.log(`archive: ${subject}: ${failureText(error)}`);
  }

  private publish(change: Partial<ArchiveState>): void {
    // A run every ten minutes mostly fetches the policy and the space it had:
    // the same content keeps the published values, and nothing is drawn again.
    const state = this.state as unknown as Record<string, unknown>;
    const changed = Object.entries(change).some(([key, value]) => !sameContent(state[key], value));
    if (!changed) return;
    this.state = { ...this.state, ...change };
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

