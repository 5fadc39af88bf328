// The firm-server calls of the archive feature.
import {
  getArchivePolicy,
  getUserRole,
  releaseAvailability,
  requestAvailability,
  setFolderArchived,
} from "../firm/api";
import type { ArchivePolicy } from "./records";

export { getArchivedChildren } from "../firm/api";

/** The firm-server calls the archive controller makes. */
export interface ArchiveServer {
  getArchivePolicy(deviceId: string): Promise<ArchivePolicy>;
  requestAvailability(deviceId: string, folderId: string, until: string | null): Promise<unknown>;
  releaseAvailability(deviceId: string, folderId: string): Promise<unknown>;
  setFolderArchived(folderId: string, archived: boolean): Promise<unknown>;
  getUserRole(): Promise<string>;
}

export const firmArchiveServer: ArchiveServer = {
  getArchivePolicy,
  requestAvailability,
  releaseAvailability,
  setFolderArchived,
  getUserRole,
};
