// The back end fails with plain texts. A few of them carry a meaning the
// interface acts on; they are read here, and nowhere else.
import { failureText } from "./transport";

const PROBLEM = /^problem:(\w+)$/;

/**
 * The kind of a failure that says why an item cannot exist on this computer:
 * the whole text is "problem:" and a word. Null for any other failure.
 */
export function problemKind(failure: unknown): string | null {
  return PROBLEM.exec(failureText(failure))?.[1] ?? null;
}

/** Whether the engine answered that what was asked for does not exist (its 404 shows in the text). */
export function isNotFound(failure: unknown): boolean {
  return failureText(failure).includes("404");
}
