// The host's own services, which are not back-end commands: the application's
// version, the computer's name, the Documents folder, the folder picker,
// launch at login, the update command and the end of the application.
import { invoke, invokePlugin } from "./transport";

declare global {
  interface Window {
    /** Operating-system facts the host puts into the page before it runs. */
    __cavendrelOs?: { platform?: string; version?: string };
  }
}

export function appVersion(): Promise<string> {
  return invokePlugin<string>("app", "version");
}

/** The computer's host name; null when the host gives none. */
export async function hostName(): Promise<string | null> {
  const name = await invokePlugin<unknown>("os", "hostname");
  return typeof name === "string" ? name : null;
}

export function documentsDir(): Promise<string> {
  return invokePlugin<string>("path", "resolve_directory", { directory: "document" });
}

export function joinPath(...paths: string[]): Promise<string> {
  return invokePlugin<string>("path", "join", { paths });
}

/** Asks the user for one directory; null when the picker was cancelled. */
export async function pickDirectory(defaultPath: string | null): Promise<string | null> {
  const chosen = await invokePlugin<unknown>("dialog", "open", {
    options: { directory: true, multiple: false, defaultPath },
  });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

export function enableLaunchAtLogin(): Promise<unknown> {
  return invokePlugin("autostart", "enable");
}

/** The operating system's version text, as the host reported it. */
export function osVersion(): string {
  const version = window.__cavendrelOs?.version;
  if (typeof version !== "string") throw new Error("no operating-system version");
  return version;
}

/** Installs a waiting update (the application then restarts and never answers). */
export function updateNow(): Promise<unknown> {
  return invoke("update_now", {});
}

export async function isLaunchAtLoginEnabled(): Promise<boolean> {
  return (await invokePlugin<unknown>("autostart", "is_enabled")) === true;
}

export function disableLaunchAtLogin(): Promise<unknown> {
  return invokePlugin("autostart", "disable");
}

/** Ends the application; the back end stops the engine on its way out. */
export function exitApplication(): Promise<unknown> {
  return invokePlugin("process", "exit", { code: 0 });
}
