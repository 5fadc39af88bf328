// The firm-server calls of the archive feature.
import { authedRequest, SessionExpiredError } from "../firm/client";
import type { ArchiveServer } from "./ArchiveController";
import type { ArchivedChildren, ArchivePolicy } from "./records";

const escape = encodeURIComponent;

export const firmArchiveServer: ArchiveServer = {
  getArchivePolicy: (deviceId) =>
    authedRequest<ArchivePolicy>(`/sync/archive-policy?deviceId=${escape(deviceId)}`),
  requestAvailability: (deviceId, folderId, until) =>
    authedRequest("/sync/availability", { method: "POST", body: { deviceId, folderId, until } }),
  releaseAvailability: (deviceId, folderId) =>
    authedRequest("/sync/availability/release", { method: "POST", body: { deviceId, folderId } }),
  setFolderArchived: (folderId, archived) =>
    authedRequest(`/folders/${escape(folderId)}/archive`, { method: "PUT", body: { archived } }),
  getUserRole: async () => (await authedRequest<{ role?: unknown }>("/auth/me"))?.role as string,
};

export function getArchivedChildren(folderId: string, deviceId: string): Promise<ArchivedChildren> {
  return authedRequest<ArchivedChildren>(
    `/sync/archived-folders/${escape(folderId)}/children?deviceId=${escape(deviceId)}`,
  );
}

export function isSessionExpired(error: unknown): boolean {
  return error instanceof SessionExpiredError;
}
