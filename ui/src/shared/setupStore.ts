// The record of a finished setup, kept in the web view's storage so that the
// next start goes straight to the main screen.

export const SETUP_STORAGE_KEY = "cavendrel-sync.setup";

export interface SetupConfig {
  folderId: string;
  folderLabel: string;
  serverDeviceId: string;
  path: string;
  /** Older records may lack it; readers fall back on their own. */
  deviceName?: string;
}

/** The stored record, or null when there is none or its text is not JSON. */
export function loadSetupConfig(): SetupConfig | null {
  let text: string | null;
  try {
    text = localStorage.getItem(SETUP_STORAGE_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return value === null || typeof value !== "object" ? null : (value as SetupConfig);
  } catch {
    return null;
  }
}

export function saveSetupConfig(config: SetupConfig): void {
  // Written field by field so that the stored text keeps its documented order.
  const record: SetupConfig = {
    folderId: config.folderId,
    folderLabel: config.folderLabel,
    serverDeviceId: config.serverDeviceId,
    path: config.path,
  };
  if (config.deviceName !== undefined) record.deviceName = config.deviceName;
  localStorage.setItem(SETUP_STORAGE_KEY, JSON.stringify(record));
}

export function clearSetupConfig(): void {
  localStorage.removeItem(SETUP_STORAGE_KEY);
}
