import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  analyticsQueue,
  boundedNumber,
  buildAnalyticsClient,
  flushAnalytics,
  flushAnalyticsBeforeLogout,
  reportErrorShown,
  reportSyncProblem,
  sanitizeCode,
  sanitizeKind,
  setAnalyticsScreen,
  trackEvent,
  useFormAnalytics,
} from "./analytics";
import { inMs, startTestHost, type TestHost } from "./testFirm";

const ANNA = { email: "anna.puig@example.com", password: "pw", name: "Anna Puig Soler" };

let host: TestHost;

beforeEach(async () => {
  host = await startTestHost({ seed: { firm: { name: "Gestoria Puig" }, users: [ANNA] } });
});

afterEach(async () => {
  vi.useRealTimers();
  await host.close();
});

const uploads = () => host.firm.control.requestsTo("POST", "*/analytics/events");
const uploadedEvents = () => uploads().flatMap((r) => (r.body as { events: unknown[] }).events);

describe("sanitisers", () => {
  it.each([
    ["CONNECT_CODE_INVALID", "CONNECT_CODE_INVALID"],
    ["A".repeat(64), "A".repeat(64)],
    ["A".repeat(65), "UNKNOWN"],
    ["NOT-FOUND", "UNKNOWN"],
    ["not_found", "UNKNOWN"],
    ["", "UNKNOWN"],
    [undefined, "UNKNOWN"],
    [404, "UNKNOWN"],
    ["anna@example.com", "UNKNOWN"],
  ])("code %j -> %j", (code, sent) => {
    expect(sanitizeCode(code)).toBe(sent);
  });

  it.each([
    ["tooLong", "too_long"],
    ["too_long", "too_long"],
    ["trailingDot", "trailing_dot"],
    ["invalidName", "invalid_name"],
    ["diskFull", "disk_full"],
    ["inUse", "in_use"],
    ["permission", "permission"],
    ["HTTPError", "httperror"],
    ["kind2", "other"],
    ["/Client SL/factura.pdf", "other"],
    ["a".repeat(41), "other"],
    ["", "other"],
    [null, "other"],
    [7, "other"],
  ])("kind %j -> %j", (kind, sent) => {
    expect(sanitizeKind(kind)).toBe(sent);
  });

  it.each([
    [2.4, 0, 10, 2],
    [2.5, 0, 10, 3],
    [-3, 0, 10, 0],
    [99, 0, 10, 10],
    [Number.POSITIVE_INFINITY, 0, 10, undefined],
    [Number.NaN, 0, 10, undefined],
    ["5", 0, 10, undefined],
  ])("number %j in [%d, %d] -> %j", (value, min, max, sent) => {
    expect(boundedNumber(value, min, max)).toBe(sent);
  });
});

describe("queueing", () => {
  it("drops events before the first screen", () => {
    trackEvent("pairing_completed");
    expect(analyticsQueue()).toEqual([]);
    setAnalyticsScreen("setup");
    setAnalyticsScreen("setup");
    expect(analyticsQueue()).toEqual([{ name: "screen_viewed", screen: "setup" }]);
  });

  it.each([
    { name: "pairing_completed", props: { path: "/Client SL" }, queued: { name: "pairing_completed", screen: "setup" } },
    { name: "form_opened", props: { form: "login", email: ANNA.email }, queued: { name: "form_opened", screen: "setup", props: { form: "login" } } },
    { name: "form_opened", props: { form: "search" }, queued: null },
    { name: "form_submitted", props: { form: "sync_setup" }, queued: { name: "form_submitted", screen: "setup", props: { form: "sync_setup" } } },
    {
      name: "form_abandoned",
      props: { form: "login", secondsOpen: 9_000, fieldsTouched: 3.6 },
      queued: { name: "form_abandoned", screen: "setup", props: { form: "login", secondsOpen: 7_200, fieldsTouched: 4 } },
    },
    {
      name: "form_abandoned",
      props: { form: "login" },
      queued: { name: "form_abandoned", screen: "setup", props: { form: "login", secondsOpen: 0, fieldsTouched: 0 } },
    },
    {
      name: "error_shown",
      props: { code: "bad-code", status: 0, message: "Correu o contrasenya incorrectes." },
      queued: { name: "error_shown", screen: "setup", props: { surface: "sync", code: "UNKNOWN" } },
    },
    {
      name: "error_shown",
      props: { code: "NO_RECIPIENTS", status: 422 },
      queued: { name: "error_shown", screen: "setup", props: { surface: "sync", code: "NO_RECIPIENTS", status: 422 } },
    },
    { name: "error_shown", props: { status: 404.5 }, queued: { name: "error_shown", screen: "setup", props: { surface: "sync", code: "UNKNOWN" } } },
    { name: "pairing_failed", props: { code: "CLAIM", detail: "x" }, queued: { name: "pairing_failed", screen: "setup", props: { code: "CLAIM" } } },
    { name: "files_notified", props: { count: 1_500 }, queued: { name: "files_notified", screen: "setup", props: { count: 1_000 } } },
    { name: "files_notified", props: { count: 2.4 }, queued: { name: "files_notified", screen: "setup", props: { count: 2 } } },
    { name: "files_notified", props: { count: 0 }, queued: null },
    { name: "files_notified", props: { count: "3" }, queued: null },
    { name: "files_notified", props: { count: Number.POSITIVE_INFINITY }, queued: null },
    { name: "file_opened", props: {}, queued: null },
  ])("$name with $props", ({ name, props, queued }) => {
    setAnalyticsScreen("setup");
    trackEvent(name, props);
    expect(analyticsQueue().slice(1)).toEqual(queued ? [queued] : []);
  });

  it("keeps the newest 100 while nothing can be sent", async () => {
    setAnalyticsScreen("recents");
    for (let i = 1; i <= 105; i++) trackEvent("files_notified", { count: i });
    await new Promise((r) => setTimeout(r, 20));
    const queue = analyticsQueue();
    expect(queue).toHaveLength(100);
    expect(queue[0]).toEqual({ name: "files_notified", screen: "recents", props: { count: 6 } });
    expect(queue[99].props).toEqual({ count: 105 });
    expect(host.commands.some((c) => c.cmd.startsWith("plugin:http"))).toBe(false);
  });

  it("reports each sync-problem kind once per run", () => {
    setAnalyticsScreen("problems");
    for (const kind of ["tooLong", "too_long", "disk9", "permission", "other", "tooLong"]) reportSyncProblem(kind);
    expect(analyticsQueue().slice(1).map((e) => e.props?.kind)).toEqual(["too_long", "other", "permission"]);
  });

  it("throttles an error report per screen, status and code for a minute", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-12-01T10:00:00Z"));
    setAnalyticsScreen("login");
    reportErrorShown(500, "BOOM");
    reportErrorShown(500, "BOOM");
    reportErrorShown(500, undefined);
    reportErrorShown(502, "BOOM");
    setAnalyticsScreen("folder");
    reportErrorShown(500, "BOOM");
    setAnalyticsScreen("login");
    vi.setSystemTime(new Date("2026-12-01T10:00:59.999Z"));
    reportErrorShown(500, "BOOM");
    vi.setSystemTime(new Date("2026-12-01T10:01:00Z"));
    reportErrorShown(500, "BOOM");
    const errors = analyticsQueue()
      .filter((e) => e.name === "error_shown")
      .map((e) => `${e.screen} ${e.props?.status} ${e.props?.code}`);
    expect(errors).toEqual(["login 500 BOOM", "login 500 UNKNOWN", "login 502 BOOM", "folder 500 BOOM", "login 500 BOOM"]);
  });
});

describe("upload", () => {
  it("the 20th event sends all queued events in one batch under the access token", async () => {
    host.connect();
    const pair = host.seedSession(ANNA.email);
    setAnalyticsScreen("folder");
    for (let i = 1; i < 19; i++) trackEvent("files_notified", { count: i });
    await new Promise((r) => setTimeout(r, 30));
    expect(uploads()).toHaveLength(0);
    trackEvent("files_notified", { count: 19 });
    await host.firm.control.waitForRequest("POST", "/analytics/events", 5_000);
    const [upload] = uploads();
    expect(upload.bearer).toBe(pair.access);
    expect(upload.headers["content-type"]).toBe("application/json");
    const body = upload.body as { events: unknown[]; client: unknown };
    expect(Object.keys(body)).toEqual(["events", "client"]);
    expect(body.events).toHaveLength(20);
    expect(body.client).toEqual({ app: "sync", version: "1.2.0", os: "linux" });
    expect(analyticsQueue()).toEqual([]);
    const config = host.commands.find((c) => c.cmd === "plugin:http|fetch")?.args.clientConfig as Record<string, unknown>;
    expect(config.connectTimeout).toBe(10_000);
  });

  it("sends a backlog in batches of 20, oldest first, each event once", async () => {
    setAnalyticsScreen("recents");
    for (let i = 1; i <= 45; i++) trackEvent("files_notified", { count: i });
    host.connect();
    host.seedSession(ANNA.email);
    await Promise.all([flushAnalytics(), flushAnalytics()]);
    // The batches go out together, so they may arrive in any order.
    const countOf = (e: unknown) => (e as { props?: { count: number } }).props?.count ?? 0;
    const batches = uploads()
      .map((r) => (r.body as { events: unknown[] }).events.map(countOf))
      .sort((a, b) => a[0] - b[0]);
    expect(batches.map((b) => b.length)).toEqual([20, 20, 6]);
    expect(batches.flat()).toEqual([0, ...Array.from({ length: 45 }, (_, i) => i + 1)]);
    // The oldest event, the screen view, leads the batch that holds it, whichever arrived first.
    const leading = uploads()
      .map((r) => (r.body as { events: unknown[] }).events)
      .find((events) => countOf(events[0]) === 0);
    expect(leading?.[0]).toEqual({ name: "screen_viewed", screen: "recents" });
  });

  it.each([
    { what: "no connection", connect: false, access: 600_000 },
    { what: "an expired access token", connect: true, access: 10_000 },
  ])("keeps the queue with $what and renews nothing", async ({ connect, access }) => {
    if (connect) host.connect();
    host.seedSession(ANNA.email, { access: inMs(access) });
    setAnalyticsScreen("folder");
    await flushAnalytics();
    expect(host.firm.requests).toHaveLength(0);
    expect(analyticsQueue()).toHaveLength(1);
  });

  it("a failed upload loses its events, ends no session and reports nothing", async () => {
    host.connect();
    host.seedSession(ANNA.email);
    host.firm.control.inject({ path: "/analytics/events", status: 401 });
    setAnalyticsScreen("folder");
    await flushAnalytics();
    expect(uploads()).toHaveLength(1);
    expect(analyticsQueue()).toEqual([]);
    expect(host.keychain).not.toBeNull();
  });

  it("before logout waits at most the limit, then empties the queue", async () => {
    host.connect();
    host.seedSession(ANNA.email);
    host.firm.control.inject({ path: "/analytics/events", delayMs: 3_000 });
    setAnalyticsScreen("settings");
    trackEvent("pairing_completed");
    const started = Date.now();
    await flushAnalyticsBeforeLogout(100);
    expect(Date.now() - started).toBeLessThan(2_000);
    expect(analyticsQueue()).toEqual([]);
  });

  it.each([
    { platform: "linux", version: "1.2.0", client: { app: "sync", version: "1.2.0", os: "linux" } },
    { platform: "macos", version: "1.2.0+build.7-rc", client: { app: "sync", version: "1.2.0+build.7-rc", os: "macos" } },
    { platform: "linux", version: "1.2.3.4.5.6.7.8.9.10a", client: { app: "sync", os: "linux" } },
    { platform: "linux", version: "1.2 beta", client: { app: "sync", os: "linux" } },
    { platform: "linux", version: new Error("no version"), client: { app: "sync", os: "linux" } },
    { platform: "haiku", version: "1.0", client: { app: "sync", version: "1.0", os: "linux" } },
  ])("client record for $platform / $version", async ({ platform, version, client }) => {
    Object.defineProperty(window, "__cavendrelOs", { value: { platform }, configurable: true });
    host.appVersion = version;
    try {
      const record = await buildAnalyticsClient();
      expect(record).toEqual(client);
      expect(Object.keys(record)).toEqual(Object.keys(client));
    } finally {
      delete (window as { __cavendrelOs?: unknown }).__cavendrelOs;
    }
  });
});

describe("form analytics", () => {
  const forms = () => analyticsQueue().filter((e) => e.name.startsWith("form_"));

  it("a form closed without submitting is reported abandoned 1.5 s later with time and fields", () => {
    vi.useFakeTimers();
    setAnalyticsScreen("login");
    const view = renderHook(({ open }) => useFormAnalytics("login", open), { initialProps: { open: true } });
    view.result.current.touch("email");
    view.result.current.touch("email");
    view.result.current.touch("password");
    act(() => vi.advanceTimersByTime(12_400));
    view.rerender({ open: false });
    act(() => vi.advanceTimersByTime(1_499));
    expect(forms().map((e) => e.name)).toEqual(["form_opened"]);
    act(() => vi.advanceTimersByTime(1));
    expect(forms()).toEqual([
      { name: "form_opened", screen: "login", props: { form: "login" } },
      { name: "form_abandoned", screen: "login", props: { form: "login", secondsOpen: 12, fieldsTouched: 2 } },
    ]);
  });

  it("reopening within 1.5 s sends the waiting abandonment first", () => {
    vi.useFakeTimers();
    setAnalyticsScreen("setup");
    const view = renderHook(({ open }) => useFormAnalytics("sync_setup", open), { initialProps: { open: true } });
    view.rerender({ open: false });
    act(() => vi.advanceTimersByTime(500));
    view.rerender({ open: true });
    expect(forms().map((e) => e.name)).toEqual(["form_opened", "form_abandoned", "form_opened"]);
    act(() => vi.advanceTimersByTime(5_000));
    expect(forms()).toHaveLength(3);
  });

  it.each([
    { order: "submitted then closed", submitFirst: true },
    { order: "closed then submitted", submitFirst: false },
  ])("a form $order counts as submitted, not abandoned", ({ submitFirst }) => {
    vi.useFakeTimers();
    setAnalyticsScreen("login");
    const view = renderHook(({ open }) => useFormAnalytics("login", open), { initialProps: { open: true } });
    const { markSubmitted } = view.result.current;
    if (submitFirst) markSubmitted();
    view.unmount();
    if (!submitFirst) markSubmitted();
    markSubmitted();
    act(() => vi.advanceTimersByTime(5_000));
    expect(forms().map((e) => e.name)).toEqual(["form_opened", "form_submitted"]);
  });

  it("a form of another name reports nothing", () => {
    vi.useFakeTimers();
    setAnalyticsScreen("settings");
    const view = renderHook(() => useFormAnalytics("device_name"));
    view.unmount();
    act(() => vi.advanceTimersByTime(5_000));
    expect(forms()).toEqual([]);
  });
});

it("nothing the user named or typed leaves in a payload", async () => {
  const secrets = {
    firm: "Gestoria Puig",
    name: ANNA.name,
    email: ANNA.email,
    client: "Construccions Vilaró SL",
    path: "/Construccions Vilaró SL/Factures/2026-11.pdf",
    file: "2026-11.pdf",
    address: "gestoria-puig.example.cat",
    password: "contrasenya-secreta",
    code: "CONNECT-7Q2",
  };
  host.connect();
  const pair = host.seedSession(ANNA.email);
  const values = Object.values(secrets);
  const leaky = Object.fromEntries(Object.entries(secrets).map(([k, v]) => [k, v]));
  setAnalyticsScreen("folder");
  for (const name of [
    "screen_viewed",
    "pairing_completed",
    "form_opened",
    "form_submitted",
    "form_abandoned",
    "error_shown",
    "sync_problem",
    "pairing_failed",
    "files_notified",
  ]) {
    trackEvent(name, { ...leaky, form: "login", count: 3 });
    for (const value of values) {
      trackEvent(name, { form: value, code: value, kind: value, count: value, status: value, surface: value });
    }
  }
  for (const value of values) {
    reportSyncProblem(value);
    reportErrorShown(500, value);
  }
  setAnalyticsScreen(secrets.path);
  trackEvent("pairing_completed");
  setAnalyticsScreen("login");
  const form = renderHook(() => useFormAnalytics("login"));
  for (const value of values) form.result.current.touch(value);
  form.unmount();
  await new Promise((r) => setTimeout(r, 1_600));
  await flushAnalytics();

  const sent = uploads();
  expect(sent.length).toBeGreaterThan(0);
  const text = sent.map((r) => r.rawBody).join("\n").toLowerCase();
  for (const value of [...values, pair.access, pair.refresh]) expect(text).not.toContain(value.toLowerCase());
  // Every screen sent is one of the interface's own screen names.
  const screens = new Set(uploadedEvents().map((e) => (e as { screen: string }).screen));
  for (const screen of screens) expect(["login", "setup", "recents", "folder", "problems", "settings"]).toContain(screen);
});
