// The firm's web API as the screens use it: one small function per call, each
// under the session's access token (see `authedRequest`), and the records they
// read. Failures pass through unchanged: `SessionExpiredError`, `ApiError`
// with the server's message and code, or the host's transport error text.
// Every answer read is checked first (see `answers.ts`): malformed records are
// left out, and an answer that is not its call's shape fails with
// `MalformedAnswerError`, an `ApiError` of status 0.
import type { MovePlan } from "../ipc/types";
import { answers, checkedAnswer } from "./answers";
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

export async function getServerIdentity(): Promise<ServerIdentity> {
  const answer = authedRequest("/devices/server-identity");
  return (await checkedAnswer("GET /devices/server-identity", answers.serverIdentity, answer)) as ServerIdentity;
}

export async function claimDevice(syncthingId: string, name: string): Promise<void> {
  await authedRequest("/devices/claim", { method: "POST", body: { syncthingId, name } });
}

/** Renames this computer's registration (the first one with its engine device id). */
export async function updateDeviceName(syncthingId: string, name: string): Promise<void> {
  const devices = await checkedAnswer("GET /devices", answers.devices, authedRequest("/devices"));
  const mine = (devices as RegisteredDevice[]).find((device) => device.syncthingId === syncthingId);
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
  const answer = authedRequest(`/file-events?${query.toString()}`);
  return (await checkedAnswer("GET /file-events", answers.fileEventPage, answer)) as FileEventPage;
}

/** The server's status of each path; a path missing from the map has none. */
export async function getServerStatus(paths: string[]): Promise<Record<string, ServerFileStatus>> {
  if (paths.length === 0) return {};
  const answer = authedRequest("/sync/status", { method: "POST", body: { paths } });
  const checked = await checkedAnswer("POST /sync/status", answers.serverStatus, answer);
  return checked.items as Record<string, ServerFileStatus>;
}

export async function getClientMailSetting(): Promise<ClientMailSetting> {
  const settings: FirmSettings = await checkedAnswer("GET /settings", answers.firmSettings, authedRequest("/settings"));
  return { enabled: settings.clientMail?.enabled === true };
}

// ---- client notices -----------------------------------------------------------

export async function previewNotice(workspaceId: string, fileIds: string[]): Promise<NotifyPreview> {
  const answer = authedRequest("/files/notify/preview", { method: "POST", body: { workspaceId, fileIds } });
  return checkedAnswer("POST /files/notify/preview", answers.notifyPreview, answer);
}

export async function sendNotice(workspaceId: string, fileIds: string[]): Promise<NotifyResult> {
  const answer = authedRequest("/files/notify", { method: "POST", body: { workspaceId, fileIds } });
  return checkedAnswer("POST /files/notify", answers.notifyResult, answer);
}

export async function getWaitingNotices(): Promise<PendingNotice[]> {
  const checked = await checkedAnswer("GET /sync/waiting", answers.waitingNotices, authedRequest("/sync/waiting"));
  return checked.items as PendingNotice[];
}

export async function sendPendingNow(workspaceId: string): Promise<SendNowResult> {
  const answer = authedRequest("/files/notify/pending", { method: "POST", body: { workspaceId } });
  return (await checkedAnswer("POST /files/notify/pending", answers.sendNowResult, answer)) as SendNowResult;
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

export async function getArchivePolicy(deviceId: string): Promise<ArchivePolicy> {
  const answer = authedRequest(`/sync/archive-policy?deviceId=${encodeURIComponent(deviceId)}`);
  return (await checkedAnswer("GET /sync/archive-policy", answers.archivePolicy, answer)) as ArchivePolicy;
}

export async function getArchivedChildren(folderId: string, deviceId: string): Promise<ArchivedChildren> {
  const answer = authedRequest(
    `/sync/archived-folders/${encodeURIComponent(folderId)}/children?deviceId=${encodeURIComponent(deviceId)}`,
  );
  const endpoint = "GET /sync/archived-folders/{folderId}/children";
  return (await checkedAnswer(endpoint, answers.archivedChildren, answer)) as ArchivedChildren;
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
  const me = await checkedAnswer("GET /auth/me", answers.me, authedRequest("/auth/me"));
  return me.role ?? "";
}
