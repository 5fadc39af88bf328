// The firm server's client: one request function with the service's JSON
// conventions, the session as a pair of bearer tokens kept in the keychain,
// silent renewal, and the calls that set up and end a connection.
import { TextCatalog } from "../text/catalog";
import { clearAnalyticsQueue, flushAnalyticsBeforeLogout, reportErrorShown } from "./analytics";
import {
  isOlderVersion,
  loadConnection,
  normalizeServerUrl,
  saveConnection,
  type Connection,
  type Firm,
} from "./connection";
import { answers, checkedAnswer } from "./answers";
import { ApiError } from "./errors";
import { sendHttp } from "./http";
import {
  clearSessionTokens,
  isTokenExpired,
  loadSessionTokens,
  saveSessionTokens,
  toSessionTokens,
  type IssuedTokens,
} from "./tokens";

export {
  clearSessionTokens,
  isTokenExpired,
  loadSessionTokens,
  saveSessionTokens,
  sessionTokensJson,
  toSessionTokens,
} from "./tokens";
export type { IssuedToken, IssuedTokens, SessionTokens, StoredToken } from "./tokens";
export { ApiError } from "./errors";

export class SessionExpiredError extends Error {
  override name = "SessionExpiredError";

  constructor() {
    super("Session expired");
  }
}

/** Whether a failure means the session has ended (the caller then leaves for the login screen). */
export function isSessionExpired(error: unknown): boolean {
  return error instanceof SessionExpiredError;
}

export class UpdateRequiredError extends Error {
  override name = "UpdateRequiredError";
  readonly minAppVersion: string;

  constructor(minAppVersion: string) {
    super(`Update required (${minAppVersion})`);
    this.minAppVersion = minAppVersion;
  }
}

export interface ServerHello {
  firm: Firm;
  minAppVersion?: string | null;
  [key: string]: unknown;
}

export interface RequestOptions {
  method?: string;
  bearer?: string;
  /** Any JSON value; absent sends no body. */
  body?: unknown;
  /** A failure is not reported to usage analytics. */
  quiet?: boolean;
}

export const LOGIN_REFUSED_TEXT = "Correu o contrasenya incorrectes.";
export const ACCOUNT_SUSPENDED_TEXT = "El teu compte està suspès. Contacta amb l’administrador de la gestoria.";

function textField(record: Record<string, unknown>, key: string): string | undefined {
  const value = record[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** One request to a full address; the parsed JSON answer, or undefined for an empty one. */
export async function apiRequest<T = unknown>(url: string, options: RequestOptions = {}): Promise<T> {
  const headers: [string, string][] = [];
  if (options.bearer !== undefined) headers.push(["Authorization", `Bearer ${options.bearer}`]);
  let body: string | undefined;
  if (options.body !== undefined) {
    headers.push(["Content-Type", "application/json"]);
    body = JSON.stringify(options.body);
  }
  const response = await sendHttp({ method: options.method ?? "GET", url, headers, body });
  if (response.status < 200 || response.status > 299) {
    let message = response.statusText;
    let code: string | undefined;
    try {
      const parsed: unknown = JSON.parse(response.body);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
        const record = parsed as Record<string, unknown>;
        message =
          textField(record, "message") ??
          textField(record, "error_description") ??
          textField(record, "error") ??
          response.statusText;
        code = textField(record, "code");
      }
    } catch {
      // Not JSON: the status text stands.
    }
    const bearerRefused = response.status === 401 && options.bearer !== undefined;
    if (!options.quiet && !bearerRefused) reportErrorShown(response.status, code);
    throw new ApiError(response.status, message, code);
  }
  if (response.body === "") return undefined as T;
  return JSON.parse(response.body) as T;
}

/** The connected server's address, or the empty text without a connection. */
export function connectedServer(): string {
  return loadConnection()?.server ?? "";
}

export async function fetchServerHello(server: string): Promise<ServerHello> {
  const hello = await apiRequest<unknown>(`${server}/sync/hello`, { quiet: true });
  const firm =
    hello !== null && typeof hello === "object" ? (hello as Record<string, unknown>).firm : undefined;
  const name = firm !== null && typeof firm === "object" ? (firm as Record<string, unknown>).name : undefined;
  if (typeof name !== "string" || name === "") throw new ApiError(0, "Not a firm server");
  return hello as ServerHello;
}

export function assertAppVersion(hello: ServerHello, appVersion: string): void {
  const minimum = hello.minAppVersion;
  if (typeof minimum === "string" && minimum !== "" && isOlderVersion(appVersion, minimum)) {
    throw new UpdateRequiredError(minimum);
  }
}

/** Finds the firm server at a typed address: the address itself, then under "/api/v2". */
export async function discoverServer(
  typedAddress: string,
  appVersion: string,
): Promise<{ server: string; hello: ServerHello }> {
  const address = normalizeServerUrl(typedAddress);
  if (address === "") throw new ApiError(0, TextCatalog.connect.invalidAddress);
  const candidates = new URL(address).pathname === "/" ? [address, `${address}/api/v2`] : [address];
  for (const server of candidates) {
    let hello: ServerHello;
    try {
      hello = await fetchServerHello(server);
    } catch {
      continue;
    }
    assertAppVersion(hello, appVersion);
    return { server, hello };
  }
  throw new ApiError(0, TextCatalog.connect.notFound);
}

/** Connects with the one-use code of a connect link; stores the tokens, then the connection. */
export async function connectWithCode(
  server: string,
  code: string,
  deviceName: string | null | undefined,
  appVersion: string,
): Promise<Connection> {
  let hello: ServerHello;
  try {
    hello = await fetchServerHello(server);
  } catch {
    throw new ApiError(0, TextCatalog.connect.unreachable);
  }
  assertAppVersion(hello, appVersion);
  const body = deviceName ? { code, deviceName } : { code };
  let issued: IssuedTokens;
  try {
    issued = await checkedAnswer(
      "POST /sync/connect",
      answers.issuedTokens,
      apiRequest(`${server}/sync/connect`, { method: "POST", body }),
    );
  } catch (error) {
    if (error instanceof ApiError && (error.code === "CONNECT_CODE_INVALID" || error.status === 400)) {
      throw new ApiError(error.status, TextCatalog.connect.codeInvalid, error.code);
    }
    throw error;
  }
  await saveSessionTokens(toSessionTokens(issued));
  const connection: Connection = { server, firm: hello.firm };
  saveConnection(connection);
  return connection;
}

/** Logs in with e-mail and password; stores the tokens, then the connection. */
export async function loginWithPassword(server: string, firm: Firm, email: string, password: string): Promise<void> {
  try {
    const issued = await checkedAnswer(
      "POST /auth/login",
      answers.issuedTokens,
      apiRequest(`${server}/auth/login`, { method: "POST", body: { email, password } }),
    );
    await saveSessionTokens(toSessionTokens(issued));
  } catch (error) {
    if (error instanceof ApiError && error.status === 403) throw new ApiError(403, ACCOUNT_SUSPENDED_TEXT);
    if (error instanceof ApiError && error.status === 401) throw new ApiError(401, LOGIN_REFUSED_TEXT);
    throw error;
  }
  saveConnection({ server, firm });
}

/** Asks the stored server again at start: refreshes the firm, enforces the minimum version. */
export async function recheckServer(appVersion: string): Promise<Connection | null> {
  const connection = loadConnection();
  if (!connection) return null;
  let hello: ServerHello;
  try {
    hello = await fetchServerHello(connection.server);
  } catch {
    return null;
  }
  assertAppVersion(hello, appVersion);
  const updated: Connection = { ...connection, firm: hello.firm };
  saveConnection(updated);
  return updated;
}

/** Empties the analytics queue, clears the tokens and raises `SessionExpiredError`. */
export async function expireSession(): Promise<never> {
  clearAnalyticsQueue();
  await clearSessionTokens();
  throw new SessionExpiredError();
}

// Refresh tokens are single-use on the firm server. Calls that find the access
// token due at the same time all wait for one renewal; a call that read the
// pair just before that renewal stored its result still carries the used
// refresh token, so it is answered with the same renewal instead of sending
// the spent token (which would end the session).
let renewal: { refreshToken: string; accessToken: Promise<string> } | null = null;

async function renew(refreshToken: string): Promise<string> {
  let issued: IssuedTokens;
  try {
    issued = await checkedAnswer(
      "GET /auth/refresh",
      answers.issuedTokens,
      apiRequest(`${connectedServer()}/auth/refresh`, { bearer: refreshToken }),
    );
  } catch (error) {
    if (error instanceof ApiError && (error.status === 401 || error.status === 403)) return expireSession();
    throw error;
  }
  await saveSessionTokens(toSessionTokens(issued));
  return issued.accessToken.value;
}

/** The access token, renewed first when it is due. */
export async function getValidAccessToken(): Promise<string> {
  const tokens = await loadSessionTokens();
  if (!tokens) throw new SessionExpiredError();
  if (!isTokenExpired(tokens.accessToken)) return tokens.accessToken.token;
  const refreshToken = tokens.refreshToken?.token;
  if (renewal && renewal.refreshToken === refreshToken) return renewal.accessToken;
  if (isTokenExpired(tokens.refreshToken)) return expireSession();
  const entry = { refreshToken, accessToken: renew(refreshToken) };
  renewal = entry;
  entry.accessToken.catch(() => {
    // A failed renewal is forgotten so that the next call tries again.
    if (renewal === entry) renewal = null;
  });
  return entry.accessToken;
}

/** A call of the firm's web API under the session's access token. */
export async function authedRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const token = await getValidAccessToken();
  try {
    return await apiRequest<T>(`${connectedServer()}${path}`, { ...options, bearer: token });
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return expireSession();
    throw error;
  }
}

/** Ends the session on the server when it still can; always clears the stored tokens. */
export async function logout(): Promise<void> {
  await flushAnalyticsBeforeLogout();
  try {
    const token = await getValidAccessToken();
    await apiRequest(`${connectedServer()}/auth/logout`, { method: "DELETE", bearer: token, quiet: true });
  } catch {
    // The server may already have ended the session; locally it ends anyway.
  }
  await clearSessionTokens();
}

/** Whether a stored connection and at least one unexpired token are there. */
export async function hasUsableSession(): Promise<boolean> {
  if (!loadConnection()) return false;
  const tokens = await loadSessionTokens();
  if (!tokens) return false;
  return !isTokenExpired(tokens.accessToken) || !isTokenExpired(tokens.refreshToken);
}
