// One client's batch of new files waiting to be announced by e-mail, as the
// firm server lists it.
export interface PendingNoticeFile {
  fileId: string;
  path: string;
  addedAt?: string | null;
  addedBy?: string | null;
}

export interface PendingNotice {
  workspaceId: string;
  files: PendingNoticeFile[];
  dueAt: string;
  startedAt: string;
  pausedUntil?: string | null;
}
