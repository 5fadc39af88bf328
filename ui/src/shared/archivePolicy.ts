// Reading the firm's archive policy: which folders are archived, which of
// them are available on this computer, and whether the volume runs low. The
// archive controller owns the policy; the views read it through these.
import { useSyncExternalStore } from "react";
import type { ArchivedFolder, ArchivePolicy, Availability } from "../firm/api";
import type { Space } from "../ipc/types";

export const LOW_SPACE_RATIO = 0.1;

/** What the views read of the archive controller. */
export interface ArchiveState {
  policy: ArchivePolicy | null;
  deviceId: string | null;
  isAdmin: boolean;
  space: Space | null;
}

/** The published values of the archive controller, with their change notice. */
export interface ArchiveStateSource {
  /** The published values; a new object after every change. */
  getState(): ArchiveState;
  /** Calls `listener` after every change of the published values. */
  subscribe(listener: () => void): () => void;
}

/** What a folder view may ask of the archive controller besides its values. */
export interface ArchiveHandle extends ArchiveStateSource {
  /** Archives a folder that is available here again. */
  putBack(folder: ArchivedFolder): Promise<unknown>;
}

export const INITIAL_ARCHIVE_STATE: ArchiveState = { policy: null, deviceId: null, isAdmin: false, space: null };

export function archivedList(policy: ArchivePolicy | null | undefined): ArchivedFolder[] {
  return policy && Array.isArray(policy.archived) ? policy.archived : [];
}

export function availabilityList(policy: ArchivePolicy | null | undefined): Availability[] {
  return policy && Array.isArray(policy.availability) ? policy.availability : [];
}

/** The archived folder at `path` or around it (/A matches /A and /A/B, not /AB). */
export function archivedFolderAt(policy: ArchivePolicy | null | undefined, path: string): ArchivedFolder | undefined {
  return archivedList(policy).find(
    (folder) => typeof folder.path === "string" && (path === folder.path || path.startsWith(folder.path + "/")),
  );
}

/** The folder's availability on this computer that has not run out. */
export function activeAvailability(
  policy: ArchivePolicy | null | undefined,
  folder: Pick<ArchivedFolder, "folderId">,
): Availability | undefined {
  return availabilityList(policy).find((entry) => entry.folderId === folder.folderId && entry.expired === false);
}

/** Less than a tenth of the volume is free. */
export function isLowSpace(space: Space | null | undefined): boolean {
  return !!space && space.total > 0 && space.free / space.total < LOW_SPACE_RATIO;
}

const NO_SUBSCRIPTION = () => () => undefined;
const NO_STATE = () => INITIAL_ARCHIVE_STATE;

/** The controller's published values, re-read on every change; initial values without one. */
export function useArchiveState(source: ArchiveStateSource | null | undefined): ArchiveState {
  return useSyncExternalStore(source ? source.subscribe : NO_SUBSCRIPTION, source ? source.getState : NO_STATE);
}
