// The firm's web API as the screens use it: one small function per call, each
// under the session's access token (see `authedRequest`), and the records they
// read. Failures pass through unchanged: `SessionExpiredError`, `ApiError`
// with the server's message and code, or the host's transport error text.
import type { MovePlan } from "../ipc/types";
import { ApiError, authedRequest } from "./client";

export type { MovePlan } from "../ipc/types";

/** Error codes callers test. */
export const NO_RECIPIENTS = "NO_RECIPIENTS";
export const NOTIFY_IN_PROGRESS = "NOTIFY_IN_PROGRESS";
export const FILE_NOT_ELIGIBLE = "FILE_NOT_ELIGIBLE";
export const CONNECT_CODE_INVALID = "CONNECT_CODE_INVALID";

export const DEVICE_NOT_REGISTERED_TEXT = "Aquest ordinador no està registrat a la gestoria.";

// ---- records --------------------------------------------------------------

export interface ServerIdentity {
  deviceId: string;
  addresses?: string[] | null;
  folderId: string;
  folderLabel: string;
}

export interface RegisteredDevice {
  _id: string;
  syncthingId: string;
  name?: string;
}

export type DeliveryStatusKey = "enqueued" | "sent" | "delivered" | "opened" | "error";

export interface EmailDelivery {
  statuses: { key: DeliveryStatusKey; timestamp: string }[];
}

export type FileEventAction = "added" | "modified" | "deleted";

export interface FileEvent {
  identifier: string;
  action: FileEventAction;
  fileId: string;
  fileName: string;
  filePath: string;
  workspaceId?: string | null;
  actorName?: string | null;
  createdAt: string;
  notifications: EmailDelivery[];
}

export interface FileEventPage {
  items: FileEvent[];
  pagination: { nextPage: number | null };
}

export interface FirmSettings {
  clientMail?: { enabled?: unknown } | null;
}

export interface NotificationState {
  state: "pending" | "notified" | "not_notified";
  reason?: string | null;
  backlog: boolean;
}

export interface ServerFileStatus {
  workspaceId?: string | null;
  fileId: string;
  notification?: NotificationState | null;
  emails: EmailDelivery[];
  addedAt?: string | null;
  addedBy?: string | null;
}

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

export interface NoticeRecipient {
  name: string;
  email: string;
}

export interface NotifyPreview {
  recipients: NoticeRecipient[];
}

export interface NotifyResult {
  files: number;
  recipients: NoticeRecipient[];
}

export type SendNowReason =
  | "no_members"
  | "notifications_disabled"
  | "all_invalid_emails"
  | "send_failed"
  | "all_deleted";

export interface SendNowResult {
  result: "sent" | "failed" | "nothing" | "notSent";
  reason?: SendNowReason | string | null;
}

export interface ArchivedFolder {
  path: string;
  folderId: string;
  sizeBytes: number;
}

export interface Availability {
  folderId: string;
  until: string | null;
  expired: boolean;
}

export interface ArchivePolicy {
  /** Compared for equality only: a new value means the policy changed. */
  version: unknown;
  now: string;
  archived: ArchivedFolder[];
  availability: Availability[];
}

export interface ArchivedChildFolder {
  name: string;
  folderId: string;
  sizeBytes: number;
}

export interface ArchivedChildFile {
  fileId: string;
  name: string;
  size: number;
  contentModifiedAt?: string | null;
}

export interface ArchivedChildren {
  folders: ArchivedChildFolder[];
  files: ArchivedChildFile[];
}

export interface ClientMailSetting {
  enabled: boolean;
}

// ---- devices ----------------------------------------------------------------

export function getServerIdentity(): Promise<ServerIdentity> {
  return authedRequest<ServerIdentity>("/devices/server-identity");
}

export async function claimDevice(syncthingId: string, name: string): Promise<void> {
  await authedRequest("/devices/claim", { method: "POST", body: { syncthingId, name } });
}

/** Renames this computer's registration (the first one with its engine device id). */
export async function updateDeviceName(syncthingId: string, name: string): Promise<void> {
  const devices = await authedRequest<RegisteredDevice[]>("/devices");
  const mine = (Array.isArray(devices) ? devices : []).find((device) => device?.syncthingId === syncthingId);
  if (!mine) throw new ApiError(404, DEVICE_NOT_REGISTERED_TEXT);
  await authedRequest(`/devices/${encodeURIComponent(mine._id)}`, { method: "PATCH", body: { name } });
}

// ---- activity ---------------------------------------------------------------

export async function listFileEvents(
  page: number,
  limit: number,
  action?: string | null,
  workspaceId?: string | null,
  from?: string | null,
  to?: string | null,
): Promise<FileEventPage> {
  const query = new URLSearchParams();
  query.append("page", String(page));
  query.append("limit", String(limit));
  const optional: [string, string | null | undefined][] = [
    ["action", action],
    ["workspaceId", workspaceId],
    ["from", from],
    ["to", to],
  ];
  for (const [key, value] of optional) if (value) query.append(key, value);
  return authedRequest<FileEventPage>(`/file-events?${query.toString()}`);
}

/** The server's status of each path; a path missing from the map has none. */
export async function getServerStatus(paths: string[]): Promise<Record<string, ServerFileStatus>> {
  if (paths.length === 0) return {};
  const answer = await authedRequest<{ items?: Record<string, ServerFileStatus> } | undefined>("/sync/status", {
    method: "POST",
    body: { paths },
  });
  return answer?.items ?? {};
}

export async function getClientMailSetting(): Promise<ClientMailSetting> {
  const settings = await authedRequest<FirmSettings | undefined>("/settings");
  return { enabled: settings?.clientMail?.enabled === true };
}

// ---- client notices -----------------------------------------------------------

export function previewNotice(workspaceId: string, fileIds: string[]): Promise<NotifyPreview> {
  return authedRequest<NotifyPreview>("/files/notify/preview", { method: "POST", body: { workspaceId, fileIds } });
}

export function sendNotice(workspaceId: string, fileIds: string[]): Promise<NotifyResult> {
  return authedRequest<NotifyResult>("/files/notify", { method: "POST", body: { workspaceId, fileIds } });
}

export async function getWaitingNotices(): Promise<PendingNotice[]> {
  const answer = await authedRequest<{ items?: PendingNotice[] } | undefined>("/sync/waiting");
  return answer?.items ?? [];
}

export function sendPendingNow(workspaceId: string): Promise<SendNowResult> {
  return authedRequest<SendNowResult>("/files/notify/pending", { method: "POST", body: { workspaceId } });
}

export async function pausePendingNotice(workspaceId: string): Promise<void> {
  await authedRequest("/files/notify/pending/pause", { method: "POST", body: { workspaceId } });
}

export async function excludeFromPendingNotice(workspaceId: string, fileIds: string[]): Promise<void> {
  await authedRequest("/files/notify/pending/exclude", { method: "POST", body: { workspaceId, fileIds } });
}

// ---- moves --------------------------------------------------------------------

/** Tells the server of planned moves before they are carried out. */
export async function announceMoves(moves: MovePlan[]): Promise<void> {
  if (moves.length === 0) return;
  await authedRequest("/sync/moves", { method: "POST", body: { moves } });
}

// ---- archive ------------------------------------------------------------------

export function getArchivePolicy(deviceId: string): Promise<ArchivePolicy> {
  return authedRequest<ArchivePolicy>(`/sync/archive-policy?deviceId=${encodeURIComponent(deviceId)}`);
}

export function getArchivedChildren(folderId: string, deviceId: string): Promise<ArchivedChildren> {
  return authedRequest<ArchivedChildren>(
    `/sync/archived-folders/${encodeURIComponent(folderId)}/children?deviceId=${encodeURIComponent(deviceId)}`,
  );
}

/** Makes an archived folder available on this computer until `until` (null: always). */
export async function requestAvailability(deviceId: string, folderId: string, until: string | null): Promise<void> {
  await authedRequest("/sync/availability", { method: "POST", body: { deviceId, folderId, until } });
}

export async function releaseAvailability(deviceId: string, folderId: string): Promise<void> {
  await authedRequest("/sync/availability/release", { method: "POST", body: { deviceId, folderId } });
}

export async function setFolderArchived(folderId: string, archived: boolean): Promise<void> {
  await authedRequest(`/folders/${encodeURIComponent(folderId)}/archive`, { method: "PUT", body: { archived } });
}

/** The signed-in user's role ("admin" may un-archive). */
export async function getUserRole(): Promise<string> {
  const me = await authedRequest<{ role?: unknown } | undefined>("/auth/me");
  return typeof me?.role === "string" ? me.role : "";
}
