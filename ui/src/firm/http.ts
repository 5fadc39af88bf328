// Requests to the firm server go through the host's HTTP plug-in: the page
// itself may fetch nothing but the host's own call channel.
import { invokePlugin } from "../ipc/transport";

export interface HttpRequest {
  method: string;
  url: string;
  headers: [string, string][];
  /** Request body text; absent sends none. */
  body?: string;
  /** Time allowed to open the connection, in ms; absent leaves the host's default. */
  connectTimeoutMs?: number;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  body: string;
}

export type HttpSender = (request: HttpRequest) => Promise<HttpResponse>;

interface FetchHead {
  status: number;
  statusText: string;
}

function bodyText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value == null) return "";
  if (Array.isArray(value)) return new TextDecoder().decode(Uint8Array.from(value as number[]));
  return String(value);
}

/**
 * One request through the host: `fetch` hands back a request id, `fetch_send`
 * waits for the answer's head and `fetch_read_body` for its body. A refusal
 * or transport failure rejects with the host's text.
 */
export const hostHttp: HttpSender = async (request) => {
  const clientConfig: Record<string, unknown> = {
    method: request.method,
    url: request.url,
    headers: request.headers,
  };
  if (request.body !== undefined) clientConfig.data = request.body;
  if (request.connectTimeoutMs !== undefined) clientConfig.connectTimeout = request.connectTimeoutMs;
  const rid = await invokePlugin<number>("http", "fetch", { clientConfig });
  const head = await invokePlugin<FetchHead>("http", "fetch_send", { rid });
  const body = await invokePlugin<unknown>("http", "fetch_read_body", { rid });
  return { status: head.status, statusText: head.statusText ?? "", body: bodyText(body) };
};

let sender: HttpSender = hostHttp;

/** Sends one request with the current sender (the host's plug-in unless replaced). */
export function sendHttp(request: HttpRequest): Promise<HttpResponse> {
  return sender(request);
}

/** Replaces the sender (tests); returns the one it replaced. */
export function setHttpSender(next: HttpSender): HttpSender {
  const previous = sender;
  sender = next;
  return previous;
}
