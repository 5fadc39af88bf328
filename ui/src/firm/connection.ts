// The firm server this computer is connected to, the address normaliser every
// typed or linked address goes through, connect links, and version numbers.
import { invoke, listen, type Unlisten } from "../ipc/transport";

export const CONNECTION_KEY = "cavendrel-sync.connection";

/** The firm as its server describes itself: a non-empty name and whatever else it sent. */
export interface Firm {
  name: string;
  [key: string]: unknown;
}

export interface Connection {
  /** Base address of the firm server, without a "/" at the end; may end in "/api/v2". */
  server: string;
  firm: Firm;
  [key: string]: unknown;
}

export interface ConnectLink {
  server: string;
  code: string;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

/** The stored connection, or null when nothing usable is stored. Never fails. */
export function loadConnection(): Connection | null {
  try {
    const text = storage()?.getItem(CONNECTION_KEY);
    if (text == null) return null;
    const record: unknown = JSON.parse(text);
    if (record === null || typeof record !== "object" || Array.isArray(record)) return null;
    const { server, firm } = record as Record<string, unknown>;
    if (!isNonEmptyText(server)) return null;
    if (firm === null || typeof firm !== "object" || Array.isArray(firm)) return null;
    if (!isNonEmptyText((firm as Record<string, unknown>).name)) return null;
    return record as Connection;
  } catch {
    return null;
  }
}

export const DEFAULT_FIRM_NAME = "Servidor";

/** The connected firm's name, or "Servidor" without a usable connection. */
export function connectedFirmName(): string {
  return loadConnection()?.firm.name ?? DEFAULT_FIRM_NAME;
}

export function saveConnection(connection: Connection): void {
  storage()?.setItem(CONNECTION_KEY, JSON.stringify(connection));
}

export function clearConnection(): void {
  storage()?.removeItem(CONNECTION_KEY);
}

const SCHEME_PREFIX = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

// Characters that URL parsers drop, fold or read differently: control characters, blanks and
// backslashes. A URL parser quietly removes a tab or line end inside an address, and reads a
// backslash as "/" where other parsers read it as part of the user name.
const AMBIGUOUS_CHARACTERS = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200f\u2028\u2029\u202f\u205f\u3000\ufeff\\]/;

/**
 * The firm server's base address as this page's URL parser reads it: scheme,
 * host and port, then the path without trailing "/"; "https://" is added when
 * no scheme was given. The empty text when the text is not an http(s)
 * address, or when parsers could read it as different hosts. Only the parsed
 * form is handed on, never the typed text, so that the address shown to the
 * user is the one every request reaches. Refused as well: user info and "%"
 * escapes in the authority, a host ending in ".", a query or a fragment
 * (every call appends a path to the base address, which would land inside
 * them).
 */
export function normalizeServerUrl(text: string): string {
  let value = String(text ?? "").trim();
  value = value.replace(/\/+$/, "");
  if (value === "") return "";
  if (AMBIGUOUS_CHARACTERS.test(value)) return "";
  if (!SCHEME_PREFIX.test(value)) value = `https://${value}`;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return "";
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return "";
  if (value.includes("?") || value.includes("#")) return "";
  const afterScheme = value.slice(value.indexOf("://") + 3);
  const authority = afterScheme.split("/", 1)[0];
  if (/[@%]/.test(authority) || url.username !== "" || url.password !== "") return "";
  if (url.hostname === "" || url.hostname.endsWith(".")) return "";
  return `${url.protocol}//${url.host}${url.pathname}`.replace(/\/+$/, "");
}

/** Whether two addresses name the same server: case-blind, path included. */
export function isSameServer(a: string, b: string): boolean {
  return normalizeServerUrl(a).toLowerCase() === normalizeServerUrl(b).toLowerCase();
}

/** Reads a "cavendrel-sync://connect?server=…&code=…" link; null when it is not one. */
export function parseConnectLink(text: string): ConnectLink | null {
  let url: URL;
  try {
    url = new URL(String(text ?? ""));
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== "cavendrel-sync:") return null;
  const place = (url.host !== "" ? url.host : url.pathname).replace(/^\/+|\/+$/g, "");
  if (place !== "connect") return null;
  const server = normalizeServerUrl(url.searchParams.get("server") ?? "");
  const code = (url.searchParams.get("code") ?? "").trim();
  if (server === "" || code === "") return null;
  return { server, code };
}

/**
 * Hands every pending connect link (the whole link text) to `callback`: the
 * one waiting now, and each one announced later by the back end.
 */
export function watchConnectLinks(callback: (link: string) => void): () => void {
  let stopped = false;
  const take = () => {
    if (stopped) return;
    invoke<unknown>("take_connect_link", {}).then(
      (link) => {
        if (!stopped && typeof link === "string" && link !== "") callback(link);
      },
      () => undefined,
    );
  };
  let unlisten: Unlisten | null = null;
  listen<unknown>("connect:link", take).then(
    (stop) => {
      if (stopped) stop();
      else unlisten = stop;
    },
    () => undefined,
  );
  take();
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

function versionPart(part: string | undefined): number {
  if (part === undefined) return 0;
  const match = /^[+-]?\d+/.exec(part);
  return match ? Number.parseInt(match[0], 10) : 0;
}

/** Whether dotted version `a` is older than `b` ("1.2.0" < "1.10"). */
export function isOlderVersion(a: string, b: string): boolean {
  const left = String(a).split(".");
  const right = String(b).split(".");
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i++) {
    const x = versionPart(left[i]);
    const y = versionPart(right[i]);
    if (x !== y) return x < y;
  }
  return false;
}
