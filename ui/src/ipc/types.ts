// Records exchanged with the back end, as it sends and reads them.

export type SyncState =
  | "notSetUp"
  | "starting"
  | "paused"
  | "connecting"
  | "offline"
  | "problems"
  | "syncing"
  | "upToDate";

export interface Overview {
  state: SyncState;
  toDownload: number;
  toUpload: number;
  problems: number;
  currentFile: string | null;
  folderPath: string | null;
  folderId: string | null;
  checkedAt: number;
}

export interface FolderStatus {
  state: "paused" | "idle" | "scanning" | "syncing" | "error" | "unknown";
  completion: number;
  needBytes: number;
  globalBytes: number;
  paused: boolean;
}

export type ProblemReason =
  | "tooLong"
  | "trailingDot"
  | "invalidName"
  | "permission"
  | "inUse"
  | "diskFull"
  | "other";

export type LocalState =
  | { kind: "synced" }
  | { kind: "downloading" }
  | { kind: "queued" }
  | { kind: "uploading" }
  | { kind: "waitingUpload" }
  | { kind: "conflict" }
  | { kind: "error"; reason: ProblemReason }
  | { kind: "unknown" };

export interface Entry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedMs: number;
  incoming: boolean;
  local: LocalState;
}

export interface Problem {
  name: string;
  path: string;
  isDir: boolean;
  reason: ProblemReason;
}

export interface MovePlan {
  from: string;
  to: string;
}

export interface Target {
  path: string;
  folderId: string;
}

export interface PathOutcome {
  path: string;
  freed: boolean;
  waiting?: string;
}

export interface Space {
  free: number;
  total: number;
}
