import { SessionExpiredError } from "../firm/client";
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

export function isSessionExpired(error: unknown): boolean {
  return error instanceof SessionExpiredError;
}
