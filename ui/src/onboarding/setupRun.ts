// The pairing run of the setup wizard, step by step, and what a failure of it
// means for the user and for usage analytics.
import { claimDevice, getServerIdentity } from "../firm/api";
import { trackEvent } from "../firm/analytics";
import { ApiError, SessionExpiredError } from "../firm/client";
import { connectedFirmName } from "../firm/connection";
import {
  serverAddresses,
  setUiBusy,
  stAddServerDevice,
  stEnsureRunning,
  stMyId,
  stSetDeviceName,
  stUpsertFolder,
} from "../ipc/ipcBridge";
import { TextCatalog } from "../text/catalog";
import { enableLaunchAtLogin } from "../ipc/host";
import { saveSetupConfig, type SetupConfig } from "../shared/setupStore";

export type SetupStepCode =
  | "SYNCTHING_START"
  | "DEVICE_ID"
  | "DEVICE_NAME"
  | "SERVER_IDENTITY"
  | "ADD_SERVER"
  | "CLAIM"
  | "FOLDER"
  | "SAVE";

export const DEFAULT_DEVICE_NAME = "El meu ordinador";

/** A failed run: the step it failed at and what failed. */
export class SetupRunError extends Error {
  constructor(
    readonly step: SetupStepCode,
    readonly cause: unknown,
  ) {
    super(`setup failed at ${step}`);
    this.name = "SetupRunError";
  }
}

/**
 * Pairs this computer with the firm: engine, device name, server device,
 * claim, shared folder, stored record. The interface is declared busy for the
 * whole run, so no update restart lands in the middle of it, and the flag is
 * cleared however the run ends.
 */
export async function runPairing(folderPath: string, deviceName: string): Promise<SetupConfig> {
  let step: SetupStepCode = "SYNCTHING_START";
  await setUiBusy(true);
  try {
    await stEnsureRunning();
    step = "DEVICE_ID";
    const myId = await stMyId();
    const name = deviceName.trim() || DEFAULT_DEVICE_NAME;
    step = "DEVICE_NAME";
    await stSetDeviceName(name);
    step = "SERVER_IDENTITY";
    const identity = await getServerIdentity();
    step = "ADD_SERVER";
    await stAddServerDevice(identity.deviceId, serverAddresses(identity.addresses), connectedFirmName());
    step = "CLAIM";
    await claimDevice(myId, name);
    step = "FOLDER";
    await stUpsertFolder(identity.folderId, identity.folderLabel, folderPath, identity.deviceId);
    step = "SAVE";
    const config: SetupConfig = {
      folderId: identity.folderId,
      folderLabel: identity.folderLabel,
      serverDeviceId: identity.deviceId,
      path: folderPath,
      deviceName: name,
    };
    saveSetupConfig(config);
    await enableLaunchAtLogin().catch(() => undefined);
    return config;
  } catch (error) {
    throw new SetupRunError(step, error);
  } finally {
    await setUiBusy(false);
  }
}

export type SetupFailure =
  | { kind: "sessionExpired"; code: string }
  | { kind: "message"; code: string; message: string };

/** What a failed run shows and the code "pairing_failed" carries. */
export function describeSetupFailure(failure: SetupRunError): SetupFailure {
  const { cause, step } = failure;
  if (cause instanceof SessionExpiredError) return { kind: "sessionExpired", code: "SESSION_EXPIRED" };
  const code = cause instanceof ApiError && cause.code ? cause.code : step;
  // Back-end and transport failures arrive as text and are shown as they are;
  // a firm server's refusal shows the common error.
  const message = typeof cause === "string" ? cause : TextCatalog.common.error;
  return { kind: "message", code, message };
}

export function recordSetupFailure(failure: SetupFailure): void {
  trackEvent("pairing_failed", { code: failure.code });
}
