// The archive records this feature reads: those of the firm server's archive
// policy and listings, and those of the back end's archive commands.

/** A client folder (or subfolder) kept on the server only. */
export interface ArchivedFolder {
  /** "/"-rooted path inside the synchronised folder. */
  path: string;
  folderId: string;
  /** Bytes the folder takes on the server. */
  sizeBytes: number;
}

/** A folder made available on this computer; `until` null means for good. */
export interface Availability {
  folderId: string;
  until: string | null;
  /** Ran out, but this computer has not released it yet. */
  expired: boolean;
}

/** The firm's per-device archive policy. */
export interface ArchivePolicy {
  /** Compared for equality only: a new value means the policy changed. */
  version: unknown;
  /** The server's current time. */
  now?: string | null;
  archived: ArchivedFolder[];
  availability: Availability[];
}

/** What the server holds in an archived folder. */
export interface ArchivedChildren {
  folders: { name: string; folderId: string; sizeBytes: number }[];
  files: { fileId: string; name: string; size: number; contentModifiedAt?: string | null }[];
}

/** One folder of the desired archived set handed to the back end. */
export interface Target {
  path: string;
  folderId: string;
}

/** The back end's answer for one target. */
export interface PathOutcome {
  path: string;
  freed: boolean;
  waiting?: string | null;
}

/** Free and total bytes of the volume holding the synchronised folder. */
export interface Space {
  free: number;
  total: number;
}
