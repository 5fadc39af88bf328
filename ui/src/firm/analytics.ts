// Usage analytics: a few enumerated or bounded values about screens, forms,
// errors and outcomes, uploaded in batches to the firm's own server. Nothing
// the user typed or named (file names, paths, addresses, e-mails, free text)
// can pass the sanitisers below. Analytics never disturb the interface: every
// failure here is swallowed.
import { useEffect, useMemo, useRef } from "react";
import { invokePlugin, listen } from "../ipc/transport";
import { loadConnection } from "./connection";
import { sendHttp } from "./http";
import { isTokenExpired, loadSessionTokens } from "./tokens";

export type AnalyticsScreen = "login" | "setup" | "recents" | "folder" | "problems" | "settings";

export type AnalyticsEventName =
  | "screen_viewed"
  | "pairing_completed"
  | "form_opened"
  | "form_submitted"
  | "form_abandoned"
  | "error_shown"
  | "sync_problem"
  | "pairing_failed"
  | "files_notified";

export type AnalyticsProps = Record<string, string | number>;

export interface AnalyticsEvent {
  name: AnalyticsEventName;
  screen: string;
  props?: AnalyticsProps;
}

export interface AnalyticsClient {
  app: "sync";
  version?: string;
  os: "macos" | "windows" | "linux";
}

export type AnalyticsForm = "login" | "sync_setup";

export const QUEUE_LIMIT = 100;
export const BATCH_SIZE = 20;
export const FLUSH_INTERVAL_MS = 30_000;
export const ERROR_REPORT_INTERVAL_MS = 60_000;
export const ABANDON_DELAY_MS = 1_500;
export const LOGOUT_FLUSH_LIMIT_MS = 3_000;
const UPLOAD_CONNECT_TIMEOUT_MS = 10_000;
const FORM_FIELD_LIMIT = 100;

// ---- sanitisers -------------------------------------------------------------

/** An error code: 1-64 of A-Z, 0-9 and "_", else "UNKNOWN". */
export function sanitizeCode(code: unknown): string {
  return typeof code === "string" && /^[A-Z0-9_]{1,64}$/.test(code) ? code : "UNKNOWN";
}

/** A problem kind in snake case: 1-40 of a-z and "_", else "other". */
export function sanitizeKind(kind: unknown): string {
  if (typeof kind !== "string") return "other";
  const snake = kind.replace(/([a-z])(?=[A-Z])/g, "$1_").toLowerCase();
  return /^[a-z_]{1,40}$/.test(snake) ? snake : "other";
}

/** A finite number rounded and clamped; anything else is absent (undefined). */
export function boundedNumber(value: unknown, min: number, max: number): number | undefined {
  if (typeof value !== "number" || !Number.isFinite(value)) return undefined;
  return Math.min(max, Math.max(min, Math.round(value)));
}

const FORMS: readonly string[] = ["login", "sync_setup"];

/** The event as it may leave the computer, or null when it is dropped. */
export function sanitizeEvent(
  name: unknown,
  props: Record<string, unknown> | undefined,
): { name: AnalyticsEventName; props?: AnalyticsProps } | null {
  const p = props ?? {};
  switch (name) {
    case "screen_viewed":
    case "pairing_completed":
      return { name };
    case "form_opened":
    case "form_submitted":
      return typeof p.form === "string" && FORMS.includes(p.form) ? { name, props: { form: p.form } } : null;
    case "form_abandoned":
      if (typeof p.form !== "string" || !FORMS.includes(p.form)) return null;
      return {
        name,
        props: {
          form: p.form,
          secondsOpen: boundedNumber(p.secondsOpen, 0, 7_200) ?? 0,
          fieldsTouched: boundedNumber(p.fieldsTouched, 0, 100) ?? 0,
        },
      };
    case "error_shown": {
      const out: AnalyticsProps = { surface: "sync", code: sanitizeCode(p.code) };
      const status = p.status;
      if (typeof status === "number" && Number.isInteger(status) && status >= 100 && status <= 599) {
        out.status = status;
      }
      return { name, props: out };
    }
    case "sync_problem":
      return { name, props: { kind: sanitizeKind(p.kind) } };
    case "pairing_failed":
      return { name, props: { code: sanitizeCode(p.code) } };
    case "files_notified": {
      const count = p.count;
      if (typeof count !== "number" || !Number.isFinite(count) || count < 1) return null;
      return { name, props: { count: boundedNumber(count, 1, 1_000) as number } };
    }
    default:
      return null;
  }
}

// ---- state ----------------------------------------------------------------

let queue: AnalyticsEvent[] = [];
let currentScreen: string | null = null;
let reportedKinds = new Set<string>();
let errorReports = new Map<string, number>();
let clientRecord: Promise<AnalyticsClient> | null = null;
let started = false;

/** What is queued now, oldest first (diagnostics and tests). */
export function analyticsQueue(): readonly AnalyticsEvent[] {
  return queue;
}

/** Forgets everything, as a fresh page would (tests). */
export function resetAnalyticsForTests(): void {
  queue = [];
  currentScreen = null;
  reportedKinds = new Set();
  errorReports = new Map();
  clientRecord = null;
}

// ---- queueing -------------------------------------------------------------

const SCREENS: readonly string[] = ["login", "setup", "recents", "folder", "problems", "settings"];

export function trackEvent(name: AnalyticsEventName | string, props?: Record<string, unknown>): void {
  try {
    // The screen travels with every event, so it too must be one of the
    // interface's own names and never a text the caller made up.
    if (currentScreen === null || !SCREENS.includes(currentScreen)) return;
    const event = sanitizeEvent(name, props);
    if (!event) return;
    queue.push(event.props ? { name: event.name, screen: currentScreen, props: event.props } : { name: event.name, screen: currentScreen });
    if (queue.length > QUEUE_LIMIT) queue.splice(0, queue.length - QUEUE_LIMIT);
    if (queue.length >= BATCH_SIZE) void flushAnalytics();
  } catch {
    // Analytics never disturb the interface.
  }
}

export function setAnalyticsScreen(screen: AnalyticsScreen | string): void {
  if (screen === currentScreen) return;
  currentScreen = screen;
  trackEvent("screen_viewed");
}

/** Follows a component's screen: every non-empty change becomes current. */
export function useAnalyticsScreen(screen: AnalyticsScreen | string | null | undefined): void {
  useEffect(() => {
    if (screen) setAnalyticsScreen(screen);
  }, [screen]);
}

/** Each kind of sync problem is reported once per run. */
export function reportSyncProblem(kind: unknown): void {
  const normalised = sanitizeKind(kind);
  if (reportedKinds.has(normalised)) return;
  reportedKinds.add(normalised);
  trackEvent("sync_problem", { kind: normalised });
}

/** Reports a failed status, at most once a minute per screen, status and code. */
export function reportErrorShown(status: number, code?: string | null): void {
  try {
    const key = `${currentScreen ?? ""}|${status}|${code ?? ""}`;
    const now = Date.now();
    const last = errorReports.get(key);
    if (last !== undefined && now - last < ERROR_REPORT_INTERVAL_MS && now >= last) return;
    errorReports.set(key, now);
    trackEvent("error_shown", { code, status });
  } catch {
    // Analytics never disturb the interface.
  }
}

export function clearAnalyticsQueue(): void {
  queue = [];
}

// ---- upload ---------------------------------------------------------------

const VERSION_PATTERN = /^[0-9A-Za-z.+-]{1,20}$/;

async function hostPlatform(): Promise<unknown> {
  try {
    if (typeof window === "undefined") return undefined;
    return (window as unknown as { __cavendrelOs?: { platform?: unknown } }).__cavendrelOs?.platform;
  } catch {
    return undefined;
  }
}

/** The record of this application sent with every batch. */
export async function buildAnalyticsClient(): Promise<AnalyticsClient> {
  const [platform, version] = await Promise.all([
    hostPlatform().catch(() => undefined),
    invokePlugin<unknown>("app", "version").catch(() => undefined),
  ]);
  let os: AnalyticsClient["os"];
  if (platform === "windows" || platform === "macos" || platform === "linux") {
    os = platform;
  } else {
    const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
    os = agent.includes("Mac") ? "macos" : agent.includes("Windows") ? "windows" : "linux";
  }
  return typeof version === "string" && VERSION_PATTERN.test(version)
    ? { app: "sync", version, os }
    : { app: "sync", os };
}

/** Uploads everything queued, in batches of 20 sent together. Never fails. */
export async function flushAnalytics(): Promise<void> {
  try {
    if (queue.length === 0) return;
    const connection = loadConnection();
    if (!connection) return;
    const tokens = await loadSessionTokens().catch(() => null);
    if (!tokens || isTokenExpired(tokens.accessToken)) return;
    clientRecord ??= buildAnalyticsClient();
    const client = await clientRecord;
    const batches: AnalyticsEvent[][] = [];
    while (queue.length > 0) batches.push(queue.splice(0, BATCH_SIZE));
    const url = `${connection.server}/analytics/events`;
    const headers: [string, string][] = [
      ["Authorization", `Bearer ${tokens.accessToken.token}`],
      ["Content-Type", "application/json"],
    ];
    await Promise.allSettled(
      batches.map((events) =>
        sendHttp({
          method: "POST",
          url,
          headers,
          body: JSON.stringify({ events, client }),
          connectTimeoutMs: UPLOAD_CONNECT_TIMEOUT_MS,
        }),
      ),
    );
  } catch {
    // An upload that fails loses its events.
  }
}

/** Sends what it can within `limit` ms, then empties the queue. */
export async function flushAnalyticsBeforeLogout(limit: number = LOGOUT_FLUSH_LIMIT_MS): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    await Promise.race([
      flushAnalytics(),
      new Promise<void>((resolve) => {
        timer = setTimeout(resolve, limit);
      }),
    ]);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    clearAnalyticsQueue();
  }
}

/** Starts the timed upload and the uploads on hiding; only the first call counts. */
export function startAnalytics(): void {
  if (started) return;
  started = true;
  const flush = () => void flushAnalytics();
  try {
    setInterval(flush, FLUSH_INTERVAL_MS);
  } catch {
    // ignored
  }
  try {
    listen<unknown>("window:visibility", (visible) => {
      if (visible === false) flush();
    }).catch(() => undefined);
  } catch {
    // ignored
  }
  try {
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") flush();
    });
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
  } catch {
    // ignored
  }
}

// ---- form analytics -------------------------------------------------------

export interface FormAnalytics {
  touch(field: string): void;
  markSubmitted(): void;
}

interface Opening {
  openedAt: number;
  fields: Set<string>;
  done: boolean;
}

interface PendingAbandon {
  timer: ReturnType<typeof setTimeout>;
  send(): void;
}

/** Measures one form's life: opened, fields touched, submitted or abandoned. */
export function useFormAnalytics(form: AnalyticsForm | string, open = true): FormAnalytics {
  const opening = useRef<Opening | null>(null);
  const pending = useRef<PendingAbandon | null>(null);

  useEffect(() => {
    if (!open) return;
    if (pending.current) {
      clearTimeout(pending.current.timer);
      const waiting = pending.current;
      pending.current = null;
      waiting.send();
    }
    const current: Opening = { openedAt: Date.now(), fields: new Set(), done: false };
    opening.current = current;
    trackEvent("form_opened", { form });
    return () => {
      if (opening.current === current) opening.current = null;
      if (current.done) return;
      const secondsOpen = Math.round((Date.now() - current.openedAt) / 1000);
      const fieldsTouched = current.fields.size;
      const send = () => trackEvent("form_abandoned", { form, secondsOpen, fieldsTouched });
      const entry: PendingAbandon = {
        timer: setTimeout(() => {
          if (pending.current === entry) pending.current = null;
          send();
        }, ABANDON_DELAY_MS),
        send,
      };
      pending.current = entry;
    };
  }, [form, open]);

  return useMemo<FormAnalytics>(
    () => ({
      touch(field: string) {
        const current = opening.current;
        if (!current || current.done) return;
        if (current.fields.size >= FORM_FIELD_LIMIT && !current.fields.has(field)) return;
        current.fields.add(field);
      },
      markSubmitted() {
        const current = opening.current;
        if (current) {
          if (current.done) return;
          current.done = true;
          trackEvent("form_submitted", { form });
          return;
        }
        if (pending.current) {
          clearTimeout(pending.current.timer);
          pending.current = null;
          trackEvent("form_submitted", { form });
        }
      },
    }),
    [form],
  );
}
