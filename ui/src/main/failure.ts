import { uiLog } from "../ipc/ipcBridge";
import { failureText } from "../ipc/transport";
import { TextCatalog } from "../text/catalog";

/**
 * What to show for a failure: an error record's message (an `ApiError` shows
 * the server's text), a text as it is (the back end's command errors), else
 * the general error text.
 */
export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return TextCatalog.common.error;
}

/**
 * Logs a failure that nothing on screen reports, the way the page's handler
 * of unhandled failures does, without leaving a rejection behind.
 */
export function logUnshown(error: unknown): void {
  void uiLog("error", `unhandled: ${failureText(error)}`);
}
