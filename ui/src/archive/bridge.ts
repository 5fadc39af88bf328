// The back end's archive commands.
import { invoke } from "../ipc/transport";
import type { PathOutcome, Space, Target } from "./records";

/** Hands the whole desired set of archived folders to the back end. */
export function archiveApply(targets: Target[]): Promise<PathOutcome[]> {
  return invoke("archive_apply", { targets });
}

/** Free and total space of the volume holding the synchronised folder. */
export function archiveDiskSpace(): Promise<Space> {
  return invoke("archive_disk_space", {});
}
