// The failure of a call to the firm server, apart from the client so that the
// answer checks can raise it without importing the client.
export class ApiError extends Error {
  override name = "ApiError";
  /** The HTTP status, or 0 for a failure the client found itself. */
  readonly status: number;
  /** The failed answer's `code`, when it had one. */
  readonly code?: string;

  constructor(status: number, message: string, code?: string) {
    super(message);
    this.status = status;
    if (code !== undefined) this.code = code;
  }
}
