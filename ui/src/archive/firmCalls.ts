// The firm-server calls of the archive feature.
import {
  getArchivePolicy,
  getUserRole,
  releaseAvailability,
  requestAvailability,
  setFolderArchived,
} from "../firm/api";
import { SessionExpiredError } from "../firm/client";
import type { ArchiveServer } from "./ArchiveController";

export { getArchivedChildren } from "../firm/api";

export const firmArchiveServer: ArchiveServer = {
  getArchivePolicy,
  requestAvailability,
  releaseAvailability,
  setFolderArchived,
  getUserRole,
};

export function isSessionExpired(error: unknown): boolean {
  return error instanceof SessionExpiredError;
}
