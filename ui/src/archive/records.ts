// The archive records this feature reads: the firm server's (policy and
// listings) and the back end's (archive commands).
export type { ArchivedChildren, ArchivedFolder, ArchivePolicy, Availability } from "../firm/api";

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
