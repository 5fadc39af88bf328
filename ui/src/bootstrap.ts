// What the page does once when it loads, before the first screen is drawn.
import { uiLog } from "./ipc/ipcBridge";
import { failureText } from "./ipc/transport";
import { installDragRegions } from "./kit";

export type Platform = "macos" | "windows" | "linux";

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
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
  // Only macOS paints the window's translucent material behind the page here.
  root.dataset.effects = platform === "macos" ? "on" : "off";
  installDragRegions();
}
