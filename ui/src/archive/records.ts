// The archive records this feature reads: the firm server's (policy and
// listings) and the back end's (archive commands).
export type { ArchivedChildren, ArchivedFolder, ArchivePolicy, Availability } from "../firm/api";
export type { PathOutcome, Space, Target } from "../ipc/types";
