// What the views hand the main screen when a flow concerns the whole screen:
// the screen runs the confirmation, the calls and the toast, then the view's
// own refresh (the completion callback).
import type { PendingNotice } from "../firm/api";

export type { PendingNotice } from "../firm/api";

/** The file a client is to be told about. */
export interface NotifyTarget {
  workspaceId: string;
  fileId: string;
  fileName: string;
}

/** Files to delete: "/"-rooted paths inside the synchronised folder. */
export interface DeleteRequest {
  paths: string[];
}

/** Files to move to a folder the user picks in the move dialog. */
export interface MoveRequest {
  paths: string[];
}

/** A view's own refresh, run when the flow it started ends. */
export type Completion = () => void;

export type NotifyHandler = (target: NotifyTarget, done: Completion) => void;
export type DeleteHandler = (request: DeleteRequest, done: Completion) => void;
export type MoveHandler = (request: MoveRequest, done: Completion) => void;
export type SendNowHandler = (notice: PendingNotice, done: Completion) => void;
export type PauseNoticeHandler = (notice: PendingNotice) => void;
export type ExcludeHandler = (notice: PendingNotice, fileId: string) => void;
export type MessageHandler = (text: string) => void;

/** The flows the main screen runs on behalf of its views. */
export interface ShellFlows {
  onNotify: NotifyHandler;
  onDelete: DeleteHandler;
  onMove: MoveHandler;
  onSendNow: SendNowHandler;
  onPause: PauseNoticeHandler;
  onExclude: ExcludeHandler;
}
