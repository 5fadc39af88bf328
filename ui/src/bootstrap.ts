// What the page does once when it loads, before the first screen is drawn.
import { startAnalytics } from "./firm/analytics";
import { uiLog } from "./ipc/ipcBridge";
import { failureText } from "./ipc/transport";
import { installDragRegions } from "./kit";
import { osVersion } from "./ipc/host";

export type Platform = "macos" | "windows" | "linux";

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
}

/**
 * Whether the window's translucent material shows behind the page: always on
 * macOS, on Windows from build 22000 on, never elsewhere.
 */
export function visualEffectsSupported(platform: Platform, readOsVersion: () => string = osVersion): boolean {
  if (platform === "macos") return true;
  if (platform !== "windows") return false;
  try {
    const parts = readOsVersion().split(".");
    if (parts.length < 3) return false;
    const build = Number.parseInt(parts[2], 10);
    return (Number.isNaN(build) ? 0 : build) >= 22000;
  } catch {
    return false;
  }
}

/** Sends script errors and unhandled failures to the back end's log. */
export function routeErrorsToLog(target: Window = window): void {
  target.addEventListener("error", (event) => {
    void uiLog("error", `${event.message} @ ${event.filename}:${event.lineno}`);
  });
  target.addEventListener("unhandledrejection", (event) => {
    void uiLog("error", `unhandled: ${failureText(event.reason)}`);
  });
}

export function bootstrap(): void {
  routeErrorsToLog();
  const platform = platformFromUserAgent(navigator.userAgent);
  const root = document.documentElement;
  root.dataset.os = platform;
  root.dataset.effects = visualEffectsSupported(platform) ? "on" : "off";
  installDragRegions();
  startAnalytics();
}
