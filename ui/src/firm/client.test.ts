import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TextCatalog } from "../text/catalog";
import { getClientMailSetting, getServerIdentity } from "./api";
import { analyticsQueue, setAnalyticsScreen, trackEvent } from "./analytics";
import {
  ACCOUNT_SUSPENDED_TEXT,
  ApiError,
  apiRequest,
  connectWithCode,
  discoverServer,
  getValidAccessToken,
  hasUsableSession,
  LOGIN_REFUSED_TEXT,
  loginWithPassword,
  logout,
  recheckServer,
  SessionExpiredError,
  UpdateRequiredError,
} from "./client";
import { MalformedAnswerError } from "./answers";
import { loadConnection, saveConnection } from "./connection";
import { APP_VERSION, inMs, startTestHost, type TestHost } from "./testFirm";

const ANNA = { email: "anna@example.com", password: " pass word ", role: "admin", name: "Anna Puig" };
const seed = {
  firm: { name: "Gestoria Puig", id: "firm-7" },
  users: [ANNA, { email: "joan@example.com", password: "x", suspended: true }],
  connectCodes: [{ code: "CODE-1", email: ANNA.email }],
  settings: { clientMail: { enabled: true } },
  serverIdentity: { deviceId: "SRV", folderId: "docs", folderLabel: "Documents" },
};

let host: TestHost;

beforeEach(async () => {
  host = await startTestHost({ seed });
});

afterEach(async () => {
  await host.close();
});

function stored(): { accessToken: { token: string; expiration: string }; refreshToken: { token: string; expiration: string } } {
  expect(host.keychain).not.toBeNull();
  return JSON.parse(host.keychain as string);
}

const refreshes = () => host.firm.control.requestsTo("GET", "*/auth/refresh");

describe("token expiry and renewal", () => {
  it.each([
    { left: 29_000, renewed: true },
    { left: 31_000, renewed: false },
  ])("an access token with $left ms left is renewed: $renewed", async ({ left, renewed }) => {
    host.connect();
    const old = host.seedSession(ANNA.email, { access: inMs(left) });
    expect(await getClientMailSetting()).toEqual({ enabled: true });
    const data = host.firm.control.requestsTo("GET", "/settings");
    expect(data).toHaveLength(1);
    expect(refreshes()).toHaveLength(renewed ? 1 : 0);
    if (renewed) {
      expect(refreshes()[0].bearer).toBe(old.refresh);
      expect(data[0].bearer).toBe(stored().accessToken.token);
      expect(data[0].bearer).not.toBe(old.access);
    } else {
      expect(data[0].bearer).toBe(old.access);
    }
  });

  it("renews an access token whose expiration does not parse; ends a session where neither parses", async () => {
    host.connect();
    host.seedSession(ANNA.email, { access: "soon" });
    await getClientMailSetting();
    expect(refreshes()).toHaveLength(1);

    host.firm.control.clearRequests();
    host.seedSession(ANNA.email, { access: "soon", refresh: "later" });
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(host.firm.requests).toHaveLength(0);
    expect(host.keychain).toBeNull();
  });

  it.each([
    { status: 401, expired: true },
    { status: 403, expired: true },
    { status: 500, expired: false },
  ])("a renewal answered $status", async ({ status, expired }) => {
    host.connect();
    setAnalyticsScreen("folder");
    host.seedSession(ANNA.email, { access: inMs(1_000) });
    const before = host.keychain;
    host.firm.control.inject({ method: "GET", path: "*/auth/refresh", status, body: { message: "no", code: "REFRESH_NO" } });
    const reports: unknown[] = [];
    // The queue is emptied when the session ends; catch what was queued before that.
    const failure = await getClientMailSetting().then(
      () => null,
      (error: unknown) => error,
    );
    reports.push(...analyticsQueue().filter((e) => e.name === "error_shown"));
    if (expired) {
      expect(failure).toBeInstanceOf(SessionExpiredError);
      expect((failure as Error).message).toBe("Session expired");
      expect(host.keychain).toBeNull();
      expect(analyticsQueue()).toEqual([]);
    } else {
      expect(failure).toBeInstanceOf(ApiError);
      expect(failure).toMatchObject({ status, message: "no", code: "REFRESH_NO" });
      expect(host.keychain).toBe(before);
      expect(reports).toEqual([{ name: "error_shown", screen: "folder", props: { surface: "sync", code: "REFRESH_NO", status } }]);
    }
    expect(host.firm.control.requestsTo("GET", "/settings")).toHaveLength(0);
    expect(host.commands.filter((c) => c.cmd === "tokens_clear")).toHaveLength(expired ? 1 : 0);
  });

  it.each([
    { status: 401, expired: true },
    { status: 403, expired: false },
  ])("a data call answered $status", async ({ status, expired }) => {
    host.connect();
    setAnalyticsScreen("folder");
    host.seedSession(ANNA.email);
    const before = host.keychain;
    host.firm.control.inject({ method: "GET", path: "/settings", status, body: { message: "Prohibit", code: "DENIED" } });
    const failure = await getClientMailSetting().then(
      () => null,
      (error: unknown) => error,
    );
    if (expired) {
      expect(failure).toBeInstanceOf(SessionExpiredError);
      expect(host.keychain).toBeNull();
      expect(analyticsQueue().some((e) => e.name === "error_shown")).toBe(false);
    } else {
      expect(failure).toBeInstanceOf(ApiError);
      expect(failure).toMatchObject({ status: 403, message: "Prohibit", code: "DENIED", name: "ApiError" });
      expect(host.keychain).toBe(before);
      expect(analyticsQueue().filter((e) => e.name === "error_shown")).toEqual([
        { name: "error_shown", screen: "folder", props: { surface: "sync", code: "DENIED", status: 403 } },
      ]);
    }
  });

  it("five calls that find the token due share one renewal, also those that read the pair just before it was replaced", async () => {
    host.connect();
    const old = host.seedSession(ANNA.email, { access: inMs(5_000) });
    // Slow keychain reads and a slow refresh: some calls read the old pair
    // but are answered after the renewal has already stored the new one.
    host.tokenLoadDelayMs = 80;
    host.firm.control.inject({ method: "GET", path: "*/auth/refresh", delayMs: 60 });
    const calls: Promise<unknown>[] = [];
    for (let i = 0; i < 5; i++) {
      calls.push(getClientMailSetting());
      await new Promise((r) => setTimeout(r, 35));
    }
    const results = await Promise.allSettled(calls);
    expect(results.map((r) => r.status)).toEqual(Array(5).fill("fulfilled"));
    expect(refreshes()).toHaveLength(1);
    expect(refreshes()[0].bearer).toBe(old.refresh);
    const fresh = stored().accessToken.token;
    expect(fresh).not.toBe(old.access);
    expect(host.firm.control.requestsTo("GET", "/settings").map((r) => r.bearer)).toEqual(Array(5).fill(fresh));
  });

  it("a failed renewal is tried again by the next call", async () => {
    host.connect();
    host.seedSession(ANNA.email, { access: inMs(1_000) });
    host.firm.control.inject({ method: "GET", path: "*/auth/refresh", status: 503, times: 1 });
    await expect(getValidAccessToken()).rejects.toMatchObject({ status: 503 });
    const token = await getValidAccessToken();
    expect(refreshes()).toHaveLength(2);
    expect(token).toBe(stored().accessToken.token);
  });

  it("without stored tokens a data call fails at once and clears nothing", async () => {
    host.connect();
    await expect(getServerIdentity()).rejects.toBeInstanceOf(SessionExpiredError);
    expect(host.firm.requests).toHaveLength(0);
    expect(host.commands.some((c) => c.cmd === "tokens_clear")).toBe(false);
  });
});

describe("logout", () => {
  it("ends the session on the server with the access token and clears the keychain", async () => {
    host.connect();
    const pair = host.seedSession(ANNA.email);
    await logout();
    const sent = host.firm.control.requestsTo("DELETE", "/auth/logout");
    expect(sent).toHaveLength(1);
    expect(sent[0].bearer).toBe(pair.access);
    expect(sent[0].rawBody).toBe("");
    expect(host.keychain).toBeNull();
    expect(loadConnection()?.server).toBe(host.firm.url);
    // The server no longer takes the old tokens.
    host.keychain = JSON.stringify({
      accessToken: { token: pair.access, expiration: inMs(600_000) },
      refreshToken: { token: pair.refresh, expiration: inMs(600_000) },
    });
    await expect(getClientMailSetting()).rejects.toBeInstanceOf(SessionExpiredError);
  });

  it("with both tokens expired sends nothing, empties the analytics queue and clears the keychain", async () => {
    host.connect();
    setAnalyticsScreen("settings");
    host.seedSession(ANNA.email, { access: inMs(-60_000), refresh: inMs(-60_000) });
    await logout();
    expect(host.firm.requests).toHaveLength(0);
    expect(analyticsQueue()).toEqual([]);
    expect(host.keychain).toBeNull();
  });

  it("still clears the keychain when the server fails", async () => {
    host.connect();
    host.seedSession(ANNA.email);
    host.firm.control.inject({ path: "*/auth/logout", status: 500 });
    await logout();
    expect(host.keychain).toBeNull();
  });
});

describe("discovery and the version gate", () => {
  it.each([
    { mounts: ["", "/api/v2"], typed: (u: string) => ` ${u}/ `, suffix: "", paths: ["/sync/hello"] },
    { mounts: ["/api/v2"], typed: (u: string) => u, suffix: "/api/v2", paths: ["/sync/hello", "/api/v2/sync/hello"] },
    { mounts: ["", "/api/v2"], typed: (u: string) => `${u}/api/v2`, suffix: "/api/v2", paths: ["/api/v2/sync/hello"] },
  ])("finds the service under '$suffix' asking $paths", async ({ mounts, typed, suffix, paths }) => {
    host.firm.control.setMounts(mounts);
    const found = await discoverServer(typed(host.firm.url), APP_VERSION);
    expect(found.server).toBe(`${host.firm.url}${suffix}`);
    expect(found.hello.firm).toEqual(seed.firm);
    expect(host.firm.requests.map((r) => `${r.method} ${r.path}`)).toEqual(paths.map((p) => `GET ${p}`));
    expect(host.firm.requests.every((r) => r.bearer === null)).toBe(true);

    // Later paths follow the suffix of the stored server.
    await loginWithPassword(found.server, found.hello.firm, ANNA.email, ANNA.password);
    await getClientMailSetting();
    expect(host.firm.requests.at(-1)?.path).toBe(`${suffix}/settings`);
  });

  it("a candidate that answers without a firm name is passed over", async () => {
    host.firm.control.inject({ path: "/sync/hello", status: 200, body: { firm: { name: "" } } });
    const found = await discoverServer(host.firm.url, APP_VERSION);
    expect(found.server).toBe(`${host.firm.url}/api/v2`);
  });

  it.each(["", "   ", "ftp://files.example.com", "https://anna:pw@firm.example", "https://firm.example/?a=1"])(
    "refuses the address %j without a request",
    async (typed) => {
      await expect(discoverServer(typed, APP_VERSION)).rejects.toMatchObject({
        name: "ApiError",
        status: 0,
        message: TextCatalog.connect.invalidAddress,
      });
      expect(host.commands.some((c) => c.cmd.startsWith("plugin:http"))).toBe(false);
    },
  );

  it("reports not found when no candidate is a firm server, without reporting to analytics", async () => {
    setAnalyticsScreen("login");
    host.firm.control.inject({ path: "*/sync/hello", status: 404 });
    await expect(discoverServer(host.firm.url, APP_VERSION)).rejects.toMatchObject({
      status: 0,
      message: TextCatalog.connect.notFound,
    });
    expect(host.firm.requests).toHaveLength(2);
    expect(analyticsQueue().filter((e) => e.name === "error_shown")).toEqual([]);
  });

  it.each([
    { minimum: "1.10", app: "1.2.0", blocked: true },
    { minimum: "1.2.0", app: "1.2.0", blocked: false },
    { minimum: "1.2", app: "1.2.1", blocked: false },
    { minimum: "", app: "0.1", blocked: false },
  ])("minimum $minimum with application $app blocks: $blocked", async ({ minimum, app, blocked }) => {
    host.firm.control.setMinAppVersion(minimum);
    const outcome = discoverServer(host.firm.url, app);
    if (blocked) {
      const error = await outcome.then(() => null, (e: unknown) => e);
      expect(error).toBeInstanceOf(UpdateRequiredError);
      expect(error).toMatchObject({ name: "UpdateRequiredError", minAppVersion: minimum, message: `Update required (${minimum})` });
      // The search stops at the first candidate.
      expect(host.firm.requests).toHaveLength(1);
    } else {
      await expect(outcome).resolves.toMatchObject({ server: host.firm.url });
    }
  });

  it("recheckServer refreshes the firm, keeps the record on failure and enforces the minimum version", async () => {
    saveConnection({ server: host.firm.url, firm: { name: "Nom antic" }, extra: 1 });
    host.firm.control.setFirm({ name: "Nom nou", id: "firm-7" });
    expect(await recheckServer(APP_VERSION)).toEqual({ server: host.firm.url, firm: { name: "Nom nou", id: "firm-7" }, extra: 1 });
    expect(loadConnection()?.firm.name).toBe("Nom nou");

    host.firm.control.inject({ path: "/sync/hello", status: 502, times: 1 });
    expect(await recheckServer(APP_VERSION)).toBeNull();
    expect(loadConnection()?.firm.name).toBe("Nom nou");

    host.firm.control.setMinAppVersion("2.0");
    await expect(recheckServer(APP_VERSION)).rejects.toBeInstanceOf(UpdateRequiredError);
  });
});

describe("connecting with a code and logging in", () => {
  it.each([
    { deviceName: "Portàtil de l'Anna", body: { code: "CODE-1", deviceName: "Portàtil de l'Anna" } },
    { deviceName: null, body: { code: "CODE-1" } },
    { deviceName: "", body: { code: "CODE-1" } },
  ])("stores the tokens, then the connection (device name $deviceName)", async ({ deviceName, body }) => {
    const connection = await connectWithCode(host.firm.url, "CODE-1", deviceName, APP_VERSION);
    expect(connection).toEqual({ server: host.firm.url, firm: seed.firm });
    expect(loadConnection()).toEqual(connection);
    const sent = host.firm.control.requestsTo("POST", "/sync/connect");
    expect(sent[0].body).toEqual(body);
    expect(sent[0].bearer).toBeNull();
    const saves = host.commands.filter((c) => c.cmd === "tokens_save");
    expect(saves).toHaveLength(1);
    // The stored text: fixed keys in a fixed order, no white space.
    expect(saves[0].args.json).toMatch(
      /^\{"accessToken":\{"token":"access-[0-9a-f]+","expiration":"[^"]+"\},"refreshToken":\{"token":"refresh-[0-9a-f]+","expiration":"[^"]+"\}\}$/,
    );
    expect(await hasUsableSession()).toBe(true);
  });

  it("a code used once is refused the second time with the link text", async () => {
    await connectWithCode(host.firm.url, "CODE-1", null, APP_VERSION);
    const error = await connectWithCode(host.firm.url, "CODE-1", null, APP_VERSION).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 400, code: "CONNECT_CODE_INVALID", message: TextCatalog.connect.codeInvalid });
  });

  it("a 400 without code is a refused code too; other failures pass unchanged", async () => {
    host.firm.control.inject({ path: "/sync/connect", status: 400, body: { message: "bad" }, times: 1 });
    await expect(connectWithCode(host.firm.url, "CODE-1", null, APP_VERSION)).rejects.toMatchObject({
      status: 400,
      message: TextCatalog.connect.codeInvalid,
    });
    host.firm.control.inject({ path: "/sync/connect", status: 500, body: { message: "caigut" }, times: 1 });
    await expect(connectWithCode(host.firm.url, "CODE-1", null, APP_VERSION)).rejects.toMatchObject({
      status: 500,
      message: "caigut",
    });
    expect(host.keychain).toBeNull();
    expect(loadConnection()).toBeNull();
  });

  it("a server that does not answer as a firm gives the unreachable text", async () => {
    const url = host.firm.url;
    await host.firm.close();
    await expect(connectWithCode(url, "CODE-1", null, APP_VERSION)).rejects.toMatchObject({
      status: 0,
      message: TextCatalog.connect.unreachable,
    });
  });

  it.each([
    { email: ANNA.email, password: "wrong", status: 401, message: LOGIN_REFUSED_TEXT },
    { email: "joan@example.com", password: "x", status: 403, message: ACCOUNT_SUSPENDED_TEXT },
  ])("a login answered $status", async ({ email, password, status, message }) => {
    setAnalyticsScreen("login");
    const error = await loginWithPassword(host.firm.url, seed.firm, email, password).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status, message });
    expect((error as ApiError).code).toBeUndefined();
    expect(host.keychain).toBeNull();
    expect(loadConnection()).toBeNull();
    // A refused login carries no bearer token, so even its 401 is reported.
    expect(analyticsQueue().filter((e) => e.name === "error_shown").map((e) => e.props?.status)).toEqual([status]);
  });

  it("a login sends the password as typed and stores server and firm", async () => {
    await loginWithPassword(host.firm.url, seed.firm, ANNA.email, ANNA.password);
    expect(host.firm.control.requestsTo("POST", "/auth/login")[0].body).toEqual({
      email: ANNA.email,
      password: " pass word ",
    });
    expect(loadConnection()).toEqual({ server: host.firm.url, firm: seed.firm });
  });
});

describe("token answers that are not a token pair", () => {
  const token = { value: "access-1", expiresAt: "2099-01-01T00:00:00Z" };
  const malformedPairs = [
    {},
    "not json",
    { accessToken: token },
    { accessToken: token, refreshToken: { value: "", expiresAt: "2099-01-01T00:00:00Z" } },
    { accessToken: { value: 7, expiresAt: "2099-01-01T00:00:00Z" }, refreshToken: token },
    { accessToken: token, refreshToken: { value: "refresh-1" } },
  ];

  it.each(malformedPairs)("a connect or a login answered %j stores nothing", async (body) => {
    host.firm.control.inject({ path: "/sync/connect", status: 200, body, times: 1 });
    await expect(connectWithCode(host.firm.url, "CODE-1", null, APP_VERSION)).rejects.toBeInstanceOf(MalformedAnswerError);
    host.firm.control.inject({ path: "/auth/login", status: 200, body, times: 1 });
    await expect(loginWithPassword(host.firm.url, seed.firm, ANNA.email, ANNA.password)).rejects.toBeInstanceOf(
      MalformedAnswerError,
    );
    expect(host.keychain).toBeNull();
    expect(loadConnection()).toBeNull();
  });

  it.each(malformedPairs)("a renewal answered %j keeps the stored pair", async (body) => {
    host.connect();
    host.seedSession(ANNA.email, { access: inMs(1_000) });
    const before = host.keychain;
    host.firm.control.inject({ method: "GET", path: "*/auth/refresh", status: 200, body, times: 1 });
    await expect(getValidAccessToken()).rejects.toBeInstanceOf(MalformedAnswerError);
    expect(host.keychain).toBe(before);
  });
});

describe("one request", () => {
  it.each([
    { body: { message: "m", error_description: "d", error: "e", code: "C" }, message: "m", code: "C" },
    { body: { error_description: "d", error: "e" }, message: "d", code: undefined },
    { body: { error: "only error" }, message: "only error", code: undefined },
    { body: "<html>Bad Gateway</html>", message: "Bad Gateway", code: undefined },
    { body: ["list"], message: "Bad Gateway", code: undefined },
  ])("a failed answer $body gives message $message", async ({ body, message, code }) => {
    host.firm.control.inject({ path: "/x", status: 502, body });
    const error = await apiRequest(`${host.firm.url}/x`, { quiet: true }).then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 502, message });
    expect((error as ApiError).code).toBe(code);
  });

  it("an empty answer gives nothing, a body that is not JSON fails, a refused address fails as transport", async () => {
    host.firm.control.inject({ path: "/empty", status: 204 });
    await expect(apiRequest(`${host.firm.url}/empty`, { method: "POST", body: { a: 1 } })).resolves.toBeUndefined();
    const sent = host.firm.control.requestsTo("POST", "/empty")[0];
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.rawBody).toBe('{"a":1}');
    expect(sent.headers.authorization).toBeUndefined();

    host.firm.control.inject({ path: "/text", status: 200, body: "not json" });
    await expect(apiRequest(`${host.firm.url}/text`)).rejects.toBeInstanceOf(SyntaxError);

    const outside = `http://127.0.0.1:${host.firm.port}/sync/hello`;
    await expect(apiRequest(outside)).rejects.toBe(`url not allowed on the configured scope: ${outside}`);
  });
});

describe("session check at start", () => {
  it.each([
    { connection: true, access: 60_000, refresh: 600_000, usable: true },
    { connection: true, access: -1, refresh: 600_000, usable: true },
    { connection: true, access: 600_000, refresh: -1, usable: true },
    { connection: true, access: -1, refresh: -1, usable: false },
    { connection: false, access: 600_000, refresh: 600_000, usable: false },
  ])("connection $connection, access $access ms, refresh $refresh ms: $usable", async ({ connection, access, refresh, usable }) => {
    if (connection) host.connect();
    host.seedSession(ANNA.email, { access: inMs(access), refresh: inMs(refresh) });
    expect(await hasUsableSession()).toBe(usable);
    expect(host.firm.requests).toHaveLength(0);
  });

  it("no tokens stored is no session", async () => {
    host.connect();
    expect(await hasUsableSession()).toBe(false);
    host.keychain = "not json";
    expect(await hasUsableSession()).toBe(false);
  });
});

// Queued analytics keep flowing with a session: a sanity check that events
// reach the server under the renewed token.
it("analytics queued while the token was due are sent after a data call renewed it", async () => {
  host.connect();
  setAnalyticsScreen("recents");
  host.seedSession(ANNA.email, { access: inMs(1_000) });
  trackEvent("pairing_completed");
  const { flushAnalytics } = await import("./analytics");
  await flushAnalytics();
  expect(host.firm.control.requestsTo("POST", "*/analytics/events")).toHaveLength(0);
  await getClientMailSetting();
  await flushAnalytics();
  const uploads = host.firm.control.requestsTo("POST", "/analytics/events");
  expect(uploads).toHaveLength(1);
  expect(uploads[0].bearer).toBe(stored().accessToken.token);
  expect((uploads[0].body as { events: unknown[] }).events).toEqual([
    { name: "screen_viewed", screen: "recents" },
    { name: "pairing_completed", screen: "recents" },
  ]);
});
