// Window and engine commands, and the routines bound to a component's life
// that follow the window and the user.
import { createContext, useContext, useEffect, useState } from "react";
import { invoke, listen } from "./transport";
import type { FolderStatus } from "./types";

const ignore = () => undefined;

/** Tells the back end the interface may be shown. Never fails. */
export function uiReady(): Promise<void> {
  return invoke("ui_ready", {}).then(ignore, ignore);
}

/** Hands a diagnostic to the back end's log ("warn" or "error"). Never fails. */
export function uiLog(level: "warn" | "error", message: string): Promise<void> {
  return invoke("ui_log", { level, message }).then(ignore, ignore);
}

/** Holds back update restarts while a long operation runs. Never fails. */
export function setUiBusy(busy: boolean): Promise<void> {
  return invoke("set_ui_busy", { busy }).then(ignore, ignore);
}

export function stEnsureRunning(): Promise<null> {
  return invoke("st_ensure_running", {});
}

export function stMyId(): Promise<string> {
  return invoke("st_my_id", {});
}

export function stSetDeviceName(name: string): Promise<null> {
  return invoke("st_set_device_name", { name });
}

/** Note the parameter order; the command's keys are deviceId, name, addresses. */
export function stAddServerDevice(deviceId: string, addresses: string[], name: string): Promise<null> {
  return invoke("st_add_server_device", { deviceId, name, addresses });
}

export function stUpsertFolder(folderId: string, label: string, path: string, serverDeviceId: string): Promise<null> {
  return invoke("st_upsert_folder", { folderId, label, path, serverDeviceId });
}

export function stSetFolderPaused(folderId: string, paused: boolean): Promise<null> {
  return invoke("st_set_folder_paused", { folderId, paused });
}

export function stRemoveFolder(folderId: string): Promise<null> {
  return invoke("st_remove_folder", { folderId });
}

export function stGetIgnores(folderId: string): Promise<string[]> {
  return invoke("st_get_ignores", { folderId });
}

export function stSetIgnores(folderId: string, patterns: string[]): Promise<null> {
  return invoke("st_set_ignores", { folderId, patterns });
}

export function stFolderStatus(folderId: string): Promise<FolderStatus> {
  return invoke("st_folder_status", { folderId });
}

export function stSetFolderPath(folderId: string, path: string): Promise<null> {
  return invoke("st_set_folder_path", { folderId, path });
}

export function stOpenGui(): Promise<null> {
  return invoke("st_open_gui", {});
}

/** Either id may be absent; an absent one goes out as null. */
export function stDisconnect(folderId?: string | null, serverDeviceId?: string | null): Promise<null> {
  return invoke("st_disconnect", { folderId: folderId ?? null, serverDeviceId: serverDeviceId ?? null });
}

/** The server's addresses, or an empty list when it gave none. */
export function serverAddresses(addresses?: string[] | null): string[] {
  return addresses ?? [];
}

/**
 * Whether the main window is visible. True until told otherwise; an event
 * always wins over a query that was still in flight when it arrived.
 */
export function useWindowVisible(): boolean {
  const [visible, setVisible] = useState(true);

  useEffect(() => {
    let gone = false;
    let queries = 0;

    const query = () => {
      const mine = ++queries;
      invoke<boolean>("window_visible", {}).then(
        (answer) => {
          if (!gone && queries === mine) setVisible(answer === true);
        },
        ignore,
      );
    };

    const subscription = listen<boolean>("window:visibility", (payload) => {
      if (gone) return;
      queries++;
      setVisible(payload === true);
    });
    subscription.then(() => {
      if (!gone) query();
    }, ignore);

    window.addEventListener("focus", query);
    document.addEventListener("visibilitychange", query);

    return () => {
      gone = true;
      window.removeEventListener("focus", query);
      document.removeEventListener("visibilitychange", query);
      subscription.then((unlisten) => unlisten(), ignore);
    };
  }, []);

  return visible;
}

/**
 * The main window's visibility as the main screen knows it (from
 * `useWindowVisible`), for the clocks deep inside it that only tick while
 * someone can see them. Visible where no main screen provides it.
 */
export const WindowVisibleContext = createContext(true);

/** Whether the main window is visible, as the main screen around the caller says. */
export function useWindowShown(): boolean {
  return useContext(WindowVisibleContext);
}

/** Minimum time between two activity reports. */
export const ACTIVITY_REPORT_INTERVAL_MS = 60_000;

/**
 * Reports user activity (pointer and key presses) to the back end, at most
 * once a minute, so that an update does not restart the application under
 * the user's hands.
 */
export function useActivityReport(): void {
  useEffect(() => {
    let lastReport = 0;
    const onInput = () => {
      const now = Date.now();
      // A clock set back must not silence the reports until it catches up.
      if (now >= lastReport && now - lastReport < ACTIVITY_REPORT_INTERVAL_MS) return;
      lastReport = now;
      invoke("ui_activity", {}).then(ignore, ignore);
    };
    window.addEventListener("pointerdown", onInput, true);
    window.addEventListener("keydown", onInput, true);
    return () => {
      window.removeEventListener("pointerdown", onInput, true);
      window.removeEventListener("keydown", onInput, true);
    };
  }, []);
}

/**
 * Runs `action` at once and then every `interval` ms while `enabled` holds.
 * Any change of the three restarts the cycle with an immediate run.
 */
export function usePolling(action: () => unknown, interval: number, enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    action();
    const timer = setInterval(action, interval);
    return () => clearInterval(timer);
  }, [action, interval, enabled]);
}
