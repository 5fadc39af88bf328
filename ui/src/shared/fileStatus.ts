// The one small status every file row shows: the local synchronisation state
// on this computer combined with what the firm's server knows about the
// client's e-mail notice for the file.
import { useEffect, useReducer } from "react";
import type { LocalState } from "../ipc/types";
import type { Tone } from "../kit/tones";
import { TextCatalog } from "../text/catalog";

export type FileStatusKey =
  | "syncError"
  | "conflict"
  | "noticeError"
  | "notNotified"
  | "noClient"
  | "downloading"
  | "uploading"
  | "queued"
  | "waitingUpload"
  | "scheduled"
  | "held"
  | "syncPaused"
  | "sending"
  | "sent"
  | "delivered"
  | "mailOff"
  | "backlog"
  | "synced"
  | "modified"
  | "deleted";

export interface FileStatus {
  key: FileStatusKey;
  tone: Tone;
  /** The row may offer to send the client a notice by hand. */
  canNotify: boolean;
}

/** One status of one e-mail, as the firm's server records it. */
export interface EmailStatusMark {
  key: string;
  /** ISO date-time text: text order is time order. */
  timestamp: string;
}

/** One e-mail sent about a file. */
export interface EmailDeliveryLike {
  statuses?: readonly EmailStatusMark[] | null;
}

/** What the firm's server says about the notice of a file. */
export interface NotificationStateLike {
  state: string;
  reason?: string | null;
  backlog?: boolean | null;
}

/** The server-side facts of a file that decide its notice status. */
export interface FileContext {
  action: "added" | "modified" | "deleted" | string;
  workspaceId?: string | null;
  notification?: NotificationStateLike | null;
  recipients?: readonly EmailDeliveryLike[] | null;
  addedAt?: string | null;
}

export interface DeriveOptions {
  /** Only false counts as client mail switched off; null means unknown. */
  clientMailEnabled: boolean | null;
  /** The current time in ms (defaults to the clock). */
  now?: number;
}

export type MailSummary = "none" | "error" | "delivered" | "sent" | "sending";

/** How long after the server registered a file its notice still counts as about to leave. */
export const SCHEDULED_GRACE_MS = 120_000;
/** How long after the newest e-mail status a file counts as recently mailed. */
export const RECENTLY_MAILED_MS = 180_000;

type BadgeIcon =
  | "warning"
  | "versions"
  | "alert"
  | "bellOff"
  | "folder"
  | "download"
  | "upload"
  | "clock"
  | "pause"
  | "plane"
  | "checkCircle"
  | "check"
  | "pencil"
  | "trash";

export interface StatusLook {
  text: string;
  icon: BadgeIcon;
}

const file = TextCatalog.file;

/** The word and badge icon of every status key. */
export const statusLooks: Readonly<Record<FileStatusKey, StatusLook>> = {
  syncError: { text: file.syncError, icon: "warning" },
  conflict: { text: file.conflict, icon: "versions" },
  noticeError: { text: file.noticeError, icon: "alert" },
  notNotified: { text: file.notNotified, icon: "bellOff" },
  noClient: { text: file.noClient, icon: "folder" },
  downloading: { text: file.downloading, icon: "download" },
  uploading: { text: file.uploading, icon: "upload" },
  queued: { text: file.queued, icon: "clock" },
  waitingUpload: { text: file.waitingUpload, icon: "clock" },
  scheduled: { text: file.scheduled, icon: "clock" },
  held: { text: file.held, icon: "pause" },
  syncPaused: { text: file.syncPaused, icon: "pause" },
  sending: { text: file.sending, icon: "plane" },
  sent: { text: file.sent, icon: "checkCircle" },
  delivered: { text: file.delivered, icon: "checkCircle" },
  mailOff: { text: file.mailOff, icon: "bellOff" },
  backlog: { text: file.backlog, icon: "bellOff" },
  synced: { text: file.synced, icon: "check" },
  modified: { text: file.modified, icon: "pencil" },
  deleted: { text: file.deleted, icon: "trash" },
};

/** The statuses whose badge pulses: something is under way. */
export const PULSING_KEYS: ReadonlySet<FileStatusKey> = new Set<FileStatusKey>([
  "downloading",
  "uploading",
  "queued",
  "waitingUpload",
  "scheduled",
  "sending",
]);

const status = (key: FileStatusKey, tone: Tone, canNotify = false): FileStatus => ({ key, tone, canNotify });

export const scheduledStatus: FileStatus = Object.freeze(status("scheduled", "info"));
export const heldStatus: FileStatus = Object.freeze(status("held", "info"));
export const sendingStatus: FileStatus = Object.freeze(status("sending", "info"));

function currentEmailStatus(delivery: EmailDeliveryLike): string | null {
  const statuses = delivery.statuses ?? [];
  let latest: EmailStatusMark | null = null;
  for (const mark of statuses) {
    if (latest === null || String(mark.timestamp) > String(latest.timestamp)) latest = mark;
  }
  return latest ? latest.key : null;
}

const DELIVERED = new Set(["delivered", "opened"]);
const SENT = new Set(["enqueued", "sent", "delivered", "opened"]);

/** The state of all e-mails sent about a file, from each one's latest status. */
export function summarizeEmails(recipients?: readonly EmailDeliveryLike[] | null): MailSummary {
  if (!recipients || recipients.length === 0) return "none";
  const current = recipients.map(currentEmailStatus);
  if (current.some((key) => key === "error")) return "error";
  if (current.every((key) => key !== null && DELIVERED.has(key))) return "delivered";
  if (current.every((key) => key !== null && SENT.has(key))) return "sent";
  return "sending";
}

const TRANSFER: Partial<Record<LocalState["kind"], FileStatus>> = {
  downloading: status("downloading", "progress"),
  uploading: status("uploading", "progress"),
  queued: status("queued", "neutral"),
  waitingUpload: status("waitingUpload", "neutral"),
};

/**
 * The status of one file: local errors and conflicts first, then deletion,
 * then a failed notice, then transfers, then the notice's progress.
 */
export function deriveFileStatus(local: LocalState, context: FileContext, options: DeriveOptions): FileStatus {
  const now = options.now ?? Date.now();
  const added = context.action === "added";
  const mail = summarizeEmails(context.recipients);
  const notification = context.notification ?? null;
  const mailOff = options.clientMailEnabled === false;

  if (local.kind === "error") return status("syncError", "danger");
  if (local.kind === "conflict") return status("conflict", "warning");
  if (context.action === "deleted") return status("deleted", "neutral");
  if (
    added &&
    (mail === "error" || (notification?.state === "not_notified" && notification.reason === "send_failed"))
  ) {
    return status("noticeError", "danger", !mailOff && notification?.state === "not_notified");
  }
  const transfer = TRANSFER[local.kind];
  if (transfer) return { ...transfer };
  if (added && !context.workspaceId) return status("noClient", "warning");
  if (added) {
    if (mail === "delivered") return status("delivered", "brand");
    if (mail === "sent") return status("sent", "info");
    if (mail === "sending") return status("sending", "info");
    if (notification?.state === "pending") return status("scheduled", "info");
    if (notification?.state === "notified") return status("sent", "info");
    if (notification?.state === "not_notified") {
      if (notification.backlog === true) return status("backlog", "neutral");
      if (mailOff) return status("mailOff", "neutral");
      return status("notNotified", "warning", true);
    }
    if (mailOff) return status("mailOff", "neutral");
    if (!notification) return status("synced", "neutral");
    if (context.addedAt) {
      const addedMs = Date.parse(context.addedAt);
      if (Number.isFinite(addedMs) && now - addedMs < SCHEDULED_GRACE_MS) return status("scheduled", "info");
    }
    return status("notNotified", "warning", true);
  }
  if (context.action === "modified") return status("modified", "neutral");
  return status("synced", "neutral");
}

const MARKABLE = new Set<FileStatusKey>(["sent", "delivered", "scheduled", "sending"]);

/** A file whose notice was just sent shows "sending" until the server's e-mail statuses catch up. */
export function withSendingMark(fileStatus: FileStatus, marked: boolean): FileStatus {
  return marked && MARKABLE.has(fileStatus.key) ? { ...sendingStatus } : fileStatus;
}

/** Whether the newest e-mail status of the file is under three minutes old. */
export function recentlyMailed(
  serverStatus?: { emails?: readonly EmailDeliveryLike[] | null } | null,
  now: number = Date.now(),
): boolean {
  let newest: string | null = null;
  for (const delivery of serverStatus?.emails ?? []) {
    for (const mark of delivery.statuses ?? []) {
      if (newest === null || String(mark.timestamp) > newest) newest = String(mark.timestamp);
    }
  }
  if (newest === null) return false;
  const at = Date.parse(newest);
  if (!Number.isFinite(at)) return false;
  return now - at < RECENTLY_MAILED_MS;
}

const FOLDER_STATUS: Partial<Record<LocalState["kind"], FileStatus>> = {
  error: status("syncError", "danger"),
  conflict: status("conflict", "warning"),
  ...TRANSFER,
};

/** The badge of a folder row: its local state only, never a notice state. */
export function folderStatus(local: LocalState): FileStatus | null {
  const found = FOLDER_STATUS[local.kind];
  return found ? { ...found } : null;
}

// ---- marks of files whose notice has just left ----------------------------

/** The default life of a just-notified mark. */
export const MARK_MS = 2_500;
/** The life of a mark held while a batch is being sent now. */
export const SENDING_MARK_MS = 86_400_000;

const expiries = new Map<string, number>();
const subscribers = new Set<() => void>();

function notifySubscribers(): void {
  for (const redraw of [...subscribers]) redraw();
}

/** Marks files as just notified for `duration` ms; a later expiry already set is kept. */
export function markFiles(ids: readonly string[], duration: number = MARK_MS): void {
  if (ids.length === 0) return;
  const expiry = Date.now() + duration;
  for (const id of ids) expiries.set(id, Math.max(expiries.get(id) ?? 0, expiry));
  notifySubscribers();
  setTimeout(() => {
    forgetExpired();
    notifySubscribers();
  }, duration + 50);
}

/** Marks that ran out are dropped, or every file ever notified would stay in the page. */
function forgetExpired(): void {
  const now = Date.now();
  for (const [id, expiry] of expiries) if (expiry <= now) expiries.delete(id);
}

/** How many marks the page holds, run out or not (diagnostics and tests). */
export function heldMarkCount(): number {
  return expiries.size;
}

/** Marks files for as long as a send-now runs; the returned release ends the long mark. */
export function markFilesWhileSending(ids: readonly string[]): () => void {
  markFiles(ids, SENDING_MARK_MS);
  return () => {
    for (const id of ids) expiries.delete(id);
    markFiles(ids, MARK_MS);
  };
}

export function isMarked(id?: string | null): boolean {
  if (!id) return false;
  const expiry = expiries.get(id);
  return expiry !== undefined && expiry > Date.now();
}

/**
 * Redraws the calling component whenever a mark is set or runs out; gives a
 * number that changes with every such redraw.
 */
export function useNoticeMarks(): number {
  const [version, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const subscriber = () => redraw();
    subscribers.add(subscriber);
    return () => {
      subscribers.delete(subscriber);
    };
  }, []);
  return version;
}

/** The page-wide store of just-notified marks. */
export const NoticeMarks = { markFiles, markFilesWhileSending, isMarked, useNoticeMarks } as const;
