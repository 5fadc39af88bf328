// The session's token pair, kept by the back end in the system keychain as
// one opaque JSON text whose exact form is fixed here.
import { invoke } from "../ipc/transport";

export interface IssuedToken {
  value: string;
  expiresAt: string;
}

/** The answer of /sync/connect, /auth/login and /auth/refresh. */
export interface IssuedTokens {
  accessToken: IssuedToken;
  refreshToken: IssuedToken;
}

export interface StoredToken {
  token: string;
  expiration: string;
}

export interface SessionTokens {
  accessToken: StoredToken;
  refreshToken: StoredToken;
}

/** A token is renewed during its last 30 seconds. */
export const EXPIRY_MARGIN_MS = 30_000;

export function toSessionTokens(issued: IssuedTokens): SessionTokens {
  return {
    accessToken: { token: issued.accessToken.value, expiration: issued.accessToken.expiresAt },
    refreshToken: { token: issued.refreshToken.value, expiration: issued.refreshToken.expiresAt },
  };
}

/** The stored text: keys in a fixed order, no white space. */
export function sessionTokensJson(tokens: SessionTokens): string {
  return JSON.stringify({
    accessToken: { token: tokens.accessToken.token, expiration: tokens.accessToken.expiration },
    refreshToken: { token: tokens.refreshToken.token, expiration: tokens.refreshToken.expiration },
  });
}

export async function saveSessionTokens(tokens: SessionTokens): Promise<void> {
  await invoke("tokens_save", { json: sessionTokensJson(tokens) });
}

/** The stored pair, or null when none is stored or the text is not JSON. */
export async function loadSessionTokens(): Promise<SessionTokens | null> {
  const text = await invoke<unknown>("tokens_load", {});
  if (typeof text !== "string" || text === "") return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === "object" ? (parsed as SessionTokens) : null;
  } catch {
    return null;
  }
}

export async function clearSessionTokens(): Promise<void> {
  await invoke("tokens_clear", {});
}

/** Expired when the expiration does not parse, or less than 30 s remain. */
export function isTokenExpired(token: StoredToken | null | undefined, now: number = Date.now()): boolean {
  if (!token || typeof token.expiration !== "string") return true;
  const at = Date.parse(token.expiration);
  if (Number.isNaN(at)) return true;
  return now >= at - EXPIRY_MARGIN_MS;
}
