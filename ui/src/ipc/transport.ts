// The page's one channel to the desktop host.
//
// Calls go out as `{cmd, args}` JSON through the WebKit message handler named
// "ipc"; the host answers with the JSON text `{"ok": value}` or
// `{"err": "text"}`. Every failure reaches callers as a plain string, so that
// screens can show the back end's own (Catalan) message unchanged.
//
// Events come the other way: the host calls `window.__cavendrelEvent(name,
// payload)`, and the receiver below hands the payload to every subscriber of
// that name.

export type CommandArgs = Record<string, unknown>;

/** Sends one command and settles with its result, or rejects with a string. */
export type Transport = (cmd: string, args: CommandArgs) => Promise<unknown>;

interface ScriptMessageHandler {
  postMessage(message: string): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: ScriptMessageHandler } };
    __cavendrelEvent?: (name: string, payload: unknown) => void;
  }
}

/** Turns any rejection reason into the plain text callers expect. */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined) return "undefined";
  try {
    const json = JSON.stringify(reason);
    return json === undefined ? String(reason) : json;
  } catch {
    return String(reason);
  }
}

/** Reads the host's reply envelope: the `ok` value, or throws the `err` text. */
export function readReply(reply: unknown): unknown {
  let envelope: unknown = reply;
  if (typeof reply === "string") {
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw "malformed reply from host";
    }
  }
  if (envelope !== null && typeof envelope === "object" && !Array.isArray(envelope)) {
    const record = envelope as Record<string, unknown>;
    if (Object.prototype.hasOwnProperty.call(record, "err")) throw failureText(record.err);
    if (Object.prototype.hasOwnProperty.call(record, "ok")) return record.ok ?? null;
  }
  throw "malformed reply from host";
}

/** The real transport: the web view's script message handler with reply. */
export const webkitTransport: Transport = async (cmd, args) => {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw "IPC unavailable: no host message handler";
  const reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  return readReply(reply);
};

let current: Transport = webkitTransport;

/** Replaces the transport (tests); returns the one it replaced. */
export function setTransport(transport: Transport): Transport {
  const previous = current;
  current = transport;
  return previous;
}

/**
 * Calls one command. No time-out, retry, queue or cache: the promise is the
 * command's own result. A rejection's reason is always a string.
 */
export async function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  try {
    return (await current(cmd, args)) as T;
  } catch (reason) {
    throw failureText(reason);
  }
}

/** Calls an operation of one of the host's plug-ins ("plugin:NAME|OP"). */
export function invokePlugin<T = unknown>(plugin: string, op: string, args: CommandArgs = {}): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${op}`, args);
}

// ---- events ---------------------------------------------------------------

export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => void;

const subscribers = new Map<string, Set<EventHandler<unknown>>>();

function reportFailure(error: unknown): void {
  if (typeof globalThis.reportError === "function") {
    globalThis.reportError(error);
    return;
  }
  const message = error instanceof Error ? error.message : failureText(error);
  window.dispatchEvent(new ErrorEvent("error", { error, message }));
}

/** Delivers one event to its subscribers; installed as `window.__cavendrelEvent`. */
export function deliverEvent(name: string, payload: unknown): void {
  const handlers = subscribers.get(name);
  if (!handlers) return;
  // A handler may unsubscribe itself or others while the event is delivered.
  for (const handler of [...handlers]) {
    if (!handlers.has(handler)) continue;
    try {
      handler(payload);
    } catch (error) {
      // One failing subscriber must not keep the event from the others; the
      // page's error reporting still sees the failure.
      reportFailure(error);
    }
  }
}

/**
 * Subscribes to a back-end event. Completes asynchronously with the action
 * that ends the subscription; callers that go away before it completes wait
 * for it and then unsubscribe.
 */
export function listen<T>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
  let handlers = subscribers.get(name);
  if (!handlers) {
    handlers = new Set();
    subscribers.set(name, handlers);
  }
  const entry = handler as EventHandler<unknown>;
  handlers.add(entry);
  const unlisten: Unlisten = () => {
    const set = subscribers.get(name);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) subscribers.delete(name);
  };
  return Promise.resolve(unlisten);
}

/** Number of live subscriptions for an event name (diagnostics and tests). */
export function subscriberCount(name: string): number {
  return subscribers.get(name)?.size ?? 0;
}

/** Installs the receiver the host calls for every event. */
export function installEventReceiver(target: Window = window): void {
  target.__cavendrelEvent = deliverEvent;
}

if (typeof window !== "undefined") installEventReceiver(window);
