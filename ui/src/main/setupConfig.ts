// The record of a finished setup, as the main screen reads it.
export interface SetupConfig {
  folderId: string;
  folderLabel: string;
  serverDeviceId: string;
  path: string;
  deviceName: string;
}
