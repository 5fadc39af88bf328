#!/usr/bin/env node
// A stand-in for the firm's web service, faithful to the calls the interface
// makes: session (hello, connect, login, refresh, logout, me), devices,
// activity, file status, client notices, moves, archive, usage events. It
// listens on the loopback address only, serves every route both at the root
// and under "/api/v2" (each mount can be switched off), records every request,
// and lets tests inject a status, body or delay per route or rewrite its answer, set token lifetimes
// and the server's clock. Node's standard library only.
//
// Module API: startFakeFirm(options) -> { url, port, control, requests, close() }.
// Command line: node tests/fake-firm/server.mjs [--port N] [--seed FILE.json]
// prints the url on its first line and serves until it is ended.
// The seed format and the control interface are described in README.md.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const DEFAULT_ACCESS_TTL_MS = 15 * 60 * 1000;
const DEFAULT_REFRESH_TTL_MS = 30 * 24 * 3600 * 1000;
const CONTROL_PREFIX = "/__control";

const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const token = (kind) => `${kind}-${randomBytes(18).toString("hex")}`;

class HttpFailure extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}
const fail = (status, message, code) => {
  throw new HttpFailure(status, message, code);
};

// ---- state ------------------------------------------------------------------

function freshState(seed = {}) {
  const s = clone(seed) ?? {};
  let eventCounter = 0;
  const fileEvents = (s.fileEvents ?? []).map((e) => normaliseEvent(e, ++eventCounter));
  return {
    firm: s.firm ?? { name: "Gestoria de Proves" },
    minAppVersion: s.minAppVersion ?? null,
    users: (s.users ?? []).map((u) => ({ role: "member", suspended: false, ...u })),
    connectCodes: (s.connectCodes ?? []).map((c) => ({ used: false, ...c })),
    serverIdentity: s.serverIdentity ?? null,
    devices: (s.devices ?? []).map((d, i) => ({ _id: d._id ?? `device-${i + 1}`, ...d })),
    settings: s.settings ?? { clientMail: { enabled: true } },
    workspaces: s.workspaces ?? [],
    fileEvents,
    eventCounter,
    fileStatuses: s.fileStatuses ?? {},
    waiting: s.waiting ?? [],
    archivePolicy: {
      version: s.archivePolicy?.version ?? 1,
      archived: s.archivePolicy?.archived ?? [],
      availability: s.archivePolicy?.availability ?? [],
    },
    archivedChildren: s.archivedChildren ?? {},
    // What the interface told the server.
    moves: [],
    notices: [],
    analytics: [],
    sessions: new Map(), // access token -> { email, expiresAt, refresh }
    refreshTokens: new Map(), // refresh token -> { email, expiresAt, used }
  };
}

function normaliseEvent(e, n) {
  return {
    identifier: e.identifier ?? `event-${n}`,
    action: e.action ?? "added",
    fileId: e.fileId ?? `file-${n}`,
    fileName: e.fileName ?? (e.filePath ?? "").split("/").pop(),
    filePath: e.filePath ?? `/${e.fileName ?? `file-${n}`}`,
    workspaceId: e.workspaceId ?? null,
    actorName: e.actorName ?? null,
    createdAt: e.createdAt ?? new Date().toISOString(),
    notifications: e.notifications ?? [],
    ...e,
  };
}

// ---- the server ------------------------------------------------------------

export async function startFakeFirm(options = {}) {
  let state = freshState(options.seed);
  let accessTtlMs = options.accessTtlMs ?? options.seed?.accessTtlMs ?? DEFAULT_ACCESS_TTL_MS;
  let refreshTtlMs = options.refreshTtlMs ?? options.seed?.refreshTtlMs ?? DEFAULT_REFRESH_TTL_MS;
  let clock = { fixed: null, offset: 0 };
  let mounts = options.mounts ?? ["", "/api/v2"];
  let injections = [];
  let overrides = [];
  const requests = [];
  const waiters = new Set();

  const now = () => (clock.fixed ?? Date.now()) + clock.offset;
  const iso = (ms) => new Date(ms).toISOString();

  function issueTokens(email) {
    const access = token("access");
    const refresh = token("refresh");
    const t = now();
    const accessExpires = t + accessTtlMs;
    const refreshExpires = t + refreshTtlMs;
    state.refreshTokens.set(refresh, { email, expiresAt: refreshExpires, used: false });
    state.sessions.set(access, { email, expiresAt: accessExpires, refresh });
    return {
      accessToken: { value: access, expiresAt: iso(accessExpires) },
      refreshToken: { value: refresh, expiresAt: iso(refreshExpires) },
    };
  }

  function bearerOf(req) {
    const header = req.headers.authorization ?? "";
    return header.startsWith("Bearer ") ? header.slice(7) : null;
  }

  function userOf(req) {
    const access = bearerOf(req);
    const session = access ? state.sessions.get(access) : undefined;
    if (!session || session.expiresAt <= now()) fail(401, "Unauthorized", "UNAUTHORIZED");
    const user = state.users.find((u) => u.email === session.email);
    if (!user) fail(401, "Unauthorized", "UNAUTHORIZED");
    if (user.suspended) fail(403, "Account suspended", "ACCOUNT_SUSPENDED");
    return user;
  }

  function bumpPolicy() {
    const v = state.archivePolicy.version;
    state.archivePolicy.version = typeof v === "number" ? v + 1 : `${v}+`;
  }

  function workspace(id) {
    return state.workspaces.find((w) => w.id === id);
  }

  function eligible(workspaceId, fileId) {
    const inStatus = Object.values(state.fileStatuses).some(
      (st) => st.fileId === fileId && (st.workspaceId ?? workspaceId) === workspaceId,
    );
    const inEvents = state.fileEvents.some(
      (e) => e.fileId === fileId && e.action !== "deleted" && (e.workspaceId ?? workspaceId) === workspaceId,
    );
    const inWaiting = state.waiting.some((b) => b.workspaceId === workspaceId && b.files.some((f) => f.fileId === fileId));
    return inStatus || inEvents || inWaiting;
  }

  function checkNotice(body) {
    const { workspaceId, fileIds } = body ?? {};
    if (typeof workspaceId !== "string" || !Array.isArray(fileIds) || fileIds.length === 0) {
      fail(400, "workspaceId and fileIds are required", "BAD_REQUEST");
    }
    for (const id of fileIds) if (!eligible(workspaceId, id)) fail(422, "File not eligible", "FILE_NOT_ELIGIBLE");
    const ws = workspace(workspaceId);
    const recipients = (ws?.recipients ?? []).map((r) => ({ name: r.name, email: r.email }));
    if (recipients.length === 0) fail(422, "The client has no recipients", "NO_RECIPIENTS");
    return { workspaceId, fileIds, recipients };
  }

  // Routes by method and path below the mount; ":x" takes one segment.
  const routes = [
    ["GET", "/sync/hello", () => {
      const hello = { firm: state.firm };
      if (state.minAppVersion) hello.minAppVersion = state.minAppVersion;
      return hello;
    }],
    ["POST", "/sync/connect", (req, body) => {
      const code = typeof body?.code === "string" ? body.code : "";
      const entry = state.connectCodes.find((c) => c.code === code);
      if (!entry || entry.used || (entry.expiresAt && Date.parse(entry.expiresAt) <= now())) {
        fail(400, "Connect code not valid", "CONNECT_CODE_INVALID");
      }
      entry.used = true;
      entry.deviceName = body.deviceName ?? null;
      return issueTokens(entry.email);
    }],
    ["POST", "/auth/login", (req, body) => {
      const user = state.users.find((u) => u.email === body?.email);
      if (!user || user.password !== body?.password) fail(401, "Invalid credentials", "INVALID_CREDENTIALS");
      if (user.suspended) fail(403, "Account suspended", "ACCOUNT_SUSPENDED");
      return issueTokens(user.email);
    }],
    ["GET", "/auth/refresh", (req) => {
      const refresh = bearerOf(req);
      const entry = refresh ? state.refreshTokens.get(refresh) : undefined;
      // A refresh token answers once: a second use is refused like an unknown one.
      if (!entry || entry.used || entry.expiresAt <= now()) fail(401, "Refresh token not valid", "UNAUTHORIZED");
      entry.used = true;
      const user = state.users.find((u) => u.email === entry.email);
      if (!user) fail(401, "Refresh token not valid", "UNAUTHORIZED");
      if (user.suspended) fail(403, "Account suspended", "ACCOUNT_SUSPENDED");
      return issueTokens(entry.email);
    }],
    ["DELETE", "/auth/logout", (req) => {
      userOf(req);
      const access = bearerOf(req);
      const session = state.sessions.get(access);
      state.sessions.delete(access);
      if (session) state.refreshTokens.delete(session.refresh);
      return undefined;
    }],
    ["GET", "/auth/me", (req) => {
      const user = userOf(req);
      return { email: user.email, name: user.name ?? null, role: user.role };
    }],
    ["GET", "/devices/server-identity", (req) => {
      userOf(req);
      if (!state.serverIdentity) fail(404, "No server device", "NOT_FOUND");
      return state.serverIdentity;
    }],
    ["POST", "/devices/claim", (req, body) => {
      const user = userOf(req);
      if (typeof body?.syncthingId !== "string" || body.syncthingId === "") {
        fail(400, "syncthingId is required", "BAD_REQUEST");
      }
      let device = state.devices.find((d) => d.syncthingId === body.syncthingId);
      if (device) device.name = body.name;
      else {
        device = { _id: `device-${state.devices.length + 1}`, syncthingId: body.syncthingId, name: body.name, owner: user.email };
        state.devices.push(device);
      }
      return device;
    }],
    ["GET", "/devices", (req) => {
      userOf(req);
      return state.devices;
    }],
    ["PATCH", "/devices/:id", (req, body, params) => {
      userOf(req);
      const device = state.devices.find((d) => d._id === params.id);
      if (!device) fail(404, "Device not found", "NOT_FOUND");
      if (typeof body?.name === "string") device.name = body.name;
      return undefined;
    }],
    ["GET", "/file-events", (req, body, params, query) => {
      userOf(req);
      const page = Math.max(1, Number.parseInt(query.get("page") ?? "1", 10) || 1);
      const limit = Math.max(1, Number.parseInt(query.get("limit") ?? "50", 10) || 50);
      const from = query.get("from") ? Date.parse(query.get("from")) : null;
      const to = query.get("to") ? Date.parse(query.get("to")) : null;
      const items = state.fileEvents
        .filter((e) => !query.get("action") || e.action === query.get("action"))
        .filter((e) => !query.get("workspaceId") || e.workspaceId === query.get("workspaceId"))
        .filter((e) => from === null || Date.parse(e.createdAt) >= from)
        .filter((e) => to === null || Date.parse(e.createdAt) <= to)
        .sort((a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt));
      const slice = items.slice((page - 1) * limit, page * limit);
      return { items: slice, pagination: { nextPage: page * limit < items.length ? page + 1 : null } };
    }],
    ["GET", "/settings", (req) => {
      userOf(req);
      return state.settings;
    }],
    ["POST", "/sync/status", (req, body) => {
      userOf(req);
      const paths = Array.isArray(body?.paths) ? body.paths : [];
      const items = {};
      for (const p of paths) if (state.fileStatuses[p]) items[p] = state.fileStatuses[p];
      return { items };
    }],
    ["GET", "/sync/waiting", (req) => {
      userOf(req);
      return { items: state.waiting };
    }],
    ["POST", "/sync/moves", (req, body) => {
      userOf(req);
      if (!Array.isArray(body?.moves)) fail(400, "moves is required", "BAD_REQUEST");
      state.moves.push(...body.moves);
      return undefined;
    }],
    ["POST", "/files/notify/preview", (req, body) => {
      userOf(req);
      const { recipients } = checkNotice(body);
      return { recipients };
    }],
    ["POST", "/files/notify", (req, body) => {
      userOf(req);
      const { workspaceId, fileIds, recipients } = checkNotice(body);
      const at = iso(now());
      for (const st of Object.values(state.fileStatuses)) {
        if (!fileIds.includes(st.fileId)) continue;
        st.notification = { state: "notified", backlog: false };
        st.emails = [...(st.emails ?? []), { statuses: [{ key: "sent", timestamp: at }] }];
      }
      state.notices.push({ workspaceId, fileIds, at });
      return { files: fileIds.length, recipients };
    }],
    ["POST", "/files/notify/pending", (req, body) => {
      userOf(req);
      const index = state.waiting.findIndex((b) => b.workspaceId === body?.workspaceId);
      if (index < 0) return { result: "nothing" };
      const recipients = workspace(body.workspaceId)?.recipients ?? [];
      if (recipients.length === 0) return { result: "notSent", reason: "no_members" };
      const [batch] = state.waiting.splice(index, 1);
      state.notices.push({ workspaceId: batch.workspaceId, fileIds: batch.files.map((f) => f.fileId), at: iso(now()) });
      return { result: "sent" };
    }],
    ["POST", "/files/notify/pending/pause", (req, body) => {
      userOf(req);
      const batch = state.waiting.find((b) => b.workspaceId === body?.workspaceId);
      if (!batch) fail(404, "No waiting batch", "NOT_FOUND");
      batch.pausedUntil = iso(now() + 24 * 3600 * 1000);
      return undefined;
    }],
    ["POST", "/files/notify/pending/exclude", (req, body) => {
      userOf(req);
      const batch = state.waiting.find((b) => b.workspaceId === body?.workspaceId);
      if (!batch) fail(404, "No waiting batch", "NOT_FOUND");
      const ids = Array.isArray(body.fileIds) ? body.fileIds : [];
      batch.files = batch.files.filter((f) => !ids.includes(f.fileId));
      if (batch.files.length === 0) state.waiting = state.waiting.filter((b) => b !== batch);
      return undefined;
    }],
    ["GET", "/sync/archive-policy", (req, body, params, query) => {
      userOf(req);
      const deviceId = query.get("deviceId");
      const t = now();
      const availability = state.archivePolicy.availability
        .filter((a) => !a.deviceId || a.deviceId === deviceId)
        .map((a) => ({ folderId: a.folderId, until: a.until ?? null, expired: a.until != null && Date.parse(a.until) <= t }));
      return {
        version: state.archivePolicy.version,
        now: iso(t),
        archived: state.archivePolicy.archived,
        availability,
      };
    }],
    ["GET", "/sync/archived-folders/:folderId/children", (req, body, params) => {
      userOf(req);
      const children = state.archivedChildren[params.folderId];
      if (!children) fail(404, "Archived folder not found", "NOT_FOUND");
      return { folders: children.folders ?? [], files: children.files ?? [] };
    }],
    ["POST", "/sync/availability", (req, body) => {
      userOf(req);
      const { deviceId, folderId } = body ?? {};
      if (typeof deviceId !== "string" || typeof folderId !== "string") fail(400, "deviceId and folderId are required", "BAD_REQUEST");
      const until = body.until ?? null;
      state.archivePolicy.availability = state.archivePolicy.availability.filter(
        (a) => !(a.folderId === folderId && a.deviceId === deviceId),
      );
      state.archivePolicy.availability.push({ deviceId, folderId, until });
      bumpPolicy();
      return undefined;
    }],
    ["POST", "/sync/availability/release", (req, body) => {
      userOf(req);
      const { deviceId, folderId } = body ?? {};
      state.archivePolicy.availability = state.archivePolicy.availability.filter(
        (a) => !(a.folderId === folderId && (!a.deviceId || a.deviceId === deviceId)),
      );
      bumpPolicy();
      return undefined;
    }],
    ["PUT", "/folders/:folderId/archive", (req, body, params) => {
      const user = userOf(req);
      if (user.role !== "admin") fail(403, "Only an administrator may do this", "FORBIDDEN");
      if (typeof body?.archived !== "boolean") fail(400, "archived is required", "BAD_REQUEST");
      if (!body.archived) {
        state.archivePolicy.archived = state.archivePolicy.archived.filter((a) => a.folderId !== params.folderId);
        state.archivePolicy.availability = state.archivePolicy.availability.filter((a) => a.folderId !== params.folderId);
        bumpPolicy();
      }
      return undefined;
    }],
    ["POST", "/analytics/events", (req, body) => {
      userOf(req);
      state.analytics.push(body);
      return undefined;
    }],
  ];

  function matchRoute(method, subpath) {
    const segments = subpath.split("/");
    for (const [m, pattern, handler] of routes) {
      const parts = pattern.split("/");
      if (parts.length !== segments.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < parts.length; i++) {
        if (parts[i].startsWith(":")) {
          if (segments[i] === "") ok = false;
          else params[parts[i].slice(1)] = decodeURIComponent(segments[i]);
        } else if (parts[i] !== segments[i]) ok = false;
        if (!ok) break;
      }
      if (!ok) continue;
      if (m !== method) return { wrongMethod: true };
      return { handler, params };
    }
    return null;
  }

  const globToRegExp = (glob) =>
    new RegExp(`^${glob.split("*").map((p) => p.replace(/[.+?^${}()|[\]\\]/g, "\\$&")).join(".*")}$`);

  function findInjection(method, path) {
    for (const inj of injections) {
      if (inj.method && inj.method !== method) continue;
      if (!inj.pattern.test(path)) continue;
      if (inj.times !== null && inj.times <= 0) continue;
      if (inj.times !== null) inj.times -= 1;
      return inj;
    }
    return null;
  }

  function send(res, status, payload) {
    if (payload === undefined || status === 204) {
      res.writeHead(status === 200 ? 204 : status);
      res.end();
      return;
    }
    const text = typeof payload === "string" ? payload : JSON.stringify(payload);
    res.writeHead(status, { "content-type": typeof payload === "string" ? "text/plain" : "application/json" });
    res.end(text);
  }

  async function handleApi(req, res, url, rawBody) {
    let body;
    if (rawBody !== "") {
      try {
        body = JSON.parse(rawBody);
      } catch {
        body = rawBody;
      }
    }
    const record = {
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      search: url.search,
      headers: { ...req.headers },
      bearer: bearerOf(req),
      body,
      rawBody,
      at: Date.now(),
    };
    requests.push(record);
    for (const w of [...waiters]) if (w.test(record)) { waiters.delete(w); w.resolve(record); }

    const inj = findInjection(req.method, url.pathname);
    if (inj?.delayMs) await new Promise((r) => setTimeout(r, inj.delayMs));
    if (inj && inj.status !== undefined) {
      const payload = inj.body === undefined ? (inj.status >= 400 ? { message: `Injected ${inj.status}` } : undefined) : inj.body;
      return send(res, inj.status, payload);
    }

    const mount = [...mounts].sort((a, b) => b.length - a.length).find((m) => m === "" || url.pathname === m || url.pathname.startsWith(`${m}/`));
    if (mount === undefined) return send(res, 404, { message: "Not found", code: "NOT_FOUND" });
    const subpath = url.pathname.slice(mount.length);
    const route = matchRoute(req.method, subpath);
    if (!route) return send(res, 404, { message: "Not found", code: "NOT_FOUND" });
    if (route.wrongMethod) return send(res, 405, { message: "Method not allowed" });
    try {
      let answer = route.handler(req, body, route.params, url.searchParams);
      const rewrite = overrides.find((o) => (!o.method || o.method === req.method) && o.pattern.test(url.pathname));
      if (rewrite) answer = rewrite.handler(clone(answer), record);
      return send(res, 200, answer);
    } catch (error) {
      if (error instanceof HttpFailure) {
        const payload = { message: error.message };
        if (error.code) payload.code = error.code;
        return send(res, error.status, payload);
      }
      return send(res, 500, { message: String(error?.message ?? error) });
    }
  }

  const control = {
    /** Replaces the whole state with a new seed (tokens and records included). */
    seed(seed) {
      state = freshState(seed);
      if (seed?.accessTtlMs !== undefined) accessTtlMs = seed.accessTtlMs;
      if (seed?.refreshTtlMs !== undefined) refreshTtlMs = seed.refreshTtlMs;
    },
    /** The live state (tests may read and change it). */
    get state() {
      return state;
    },
    setFirm(firm, minAppVersion) {
      state.firm = firm;
      if (minAppVersion !== undefined) state.minAppVersion = minAppVersion;
    },
    setMinAppVersion(version) {
      state.minAppVersion = version ?? null;
    },
    /** Which mounts serve the API: "" is the root, "/api/v2" the prefixed one. */
    setMounts(list) {
      mounts = [...list];
    },
    addUser(user) {
      state.users.push({ role: "member", suspended: false, ...user });
    },
    setUser(email, changes) {
      Object.assign(state.users.find((u) => u.email === email) ?? {}, changes);
    },
    addConnectCode(code, email, extra = {}) {
      state.connectCodes.push({ code, email, used: false, ...extra });
    },
    setServerIdentity(identity) {
      state.serverIdentity = identity;
    },
    addDevice(device) {
      state.devices.push({ _id: device._id ?? `device-${state.devices.length + 1}`, ...device });
    },
    addFileEvent(event) {
      state.eventCounter += 1;
      const e = normaliseEvent(event, state.eventCounter);
      state.fileEvents.push(e);
      return e;
    },
    setFileStatus(path, status) {
      if (status == null) delete state.fileStatuses[path];
      else state.fileStatuses[path] = status;
    },
    setWaiting(batches) {
      state.waiting = batches;
    },
    setSettings(settings) {
      state.settings = settings;
    },
    addWorkspace(ws) {
      state.workspaces.push(ws);
    },
    setArchivePolicy(policy) {
      state.archivePolicy = {
        version: policy.version ?? (typeof state.archivePolicy.version === "number" ? state.archivePolicy.version + 1 : 1),
        archived: policy.archived ?? [],
        availability: policy.availability ?? [],
      };
    },
    setArchivedChildren(folderId, children) {
      state.archivedChildren[folderId] = children;
    },
    /** Token lifetimes for tokens issued from now on, in ms. */
    setTokenLifetimes({ accessTtlMs: a, refreshTtlMs: r } = {}) {
      if (a !== undefined) accessTtlMs = a;
      if (r !== undefined) refreshTtlMs = r;
    },
    /** The server's clock: a fixed instant (ms or ISO text), or null for the real clock; plus an offset. */
    setClock({ now: fixed = null, offsetMs = 0 } = {}) {
      clock = { fixed: fixed === null ? null : typeof fixed === "string" ? Date.parse(fixed) : fixed, offset: offsetMs };
    },
    now: () => now(),
    /** Issues a token pair for a user without a login request (seeding a session). */
    issueTokens(email) {
      return issueTokens(email);
    },
    /**
     * Answers requests whose full path (before the query) matches `path`
     * ("*" matches anything) with `status`/`body` and/or after `delayMs`.
     * `times` limits how often (default: always). Earlier injections win.
     */
    inject({ method = null, path, status, body, delayMs = 0, times = null }) {
      const inj = { method, path, pattern: globToRegExp(path), status, body, delayMs, times };
      injections.push(inj);
      return inj;
    },
    clearInjections() {
      injections = [];
    },
    /**
     * Rewrites the answers of a route: requests whose method (null: any) and full path (before
     * the query; "*" matches anything) match get `handler(answer, request)` instead of the
     * route's own answer, after the route has done its work. Serves broken records and answers.
     * The latest override of a path wins. Returns a function that removes it.
     */
    override(method, path, handler) {
      const entry = { method, pattern: globToRegExp(path), handler };
      overrides.unshift(entry);
      return () => {
        overrides = overrides.filter((o) => o !== entry);
      };
    },
    clearOverrides() {
      overrides = [];
    },
    requests: () => requests,
    /** Requests whose method and path match (path may use "*"). */
    requestsTo(method, path) {
      const pattern = globToRegExp(path);
      return requests.filter((r) => (!method || r.method === method) && pattern.test(r.path));
    },
    clearRequests() {
      requests.length = 0;
    },
    /** Resolves with the first later request that matches. */
    waitForRequest(method, path, timeoutMs = 15000) {
      const pattern = globToRegExp(path);
      return new Promise((resolve, reject) => {
        const w = { test: (r) => (!method || r.method === method) && pattern.test(r.path), resolve };
        waiters.add(w);
        setTimeout(() => {
          if (waiters.delete(w)) reject(new Error(`no request ${method ?? "*"} ${path} within ${timeoutMs} ms`));
        }, timeoutMs).unref?.();
      });
    },
    moves: () => state.moves,
    notices: () => state.notices,
    analytics: () => state.analytics,
  };

  // The same control over HTTP, for a server started from the command line.
  function handleControl(req, res, url, rawBody) {
    let body = {};
    try {
      body = rawBody ? JSON.parse(rawBody) : {};
    } catch {
      return send(res, 400, { message: "control bodies are JSON" });
    }
    const op = url.pathname.slice(CONTROL_PREFIX.length);
    const reply = (v) => send(res, 200, v ?? { ok: true });
    switch (`${req.method} ${op}`) {
      case "POST /seed": control.seed(body); return reply();
      case "GET /state": return reply(publicState());
      case "GET /requests": return reply(requests);
      case "DELETE /requests": control.clearRequests(); return reply();
      case "POST /inject": control.inject(body); return reply();
      case "DELETE /inject": control.clearInjections(); return reply();
      case "POST /clock": control.setClock(body); return reply({ now: iso(now()) });
      case "POST /lifetimes": control.setTokenLifetimes(body); return reply();
      case "POST /mounts": control.setMounts(body.mounts ?? []); return reply();
      case "POST /tokens": return reply(control.issueTokens(body.email));
      case "POST /call": {
        // Any other control function by name, with a list of arguments.
        const fn = control[body.name];
        if (typeof fn !== "function") return send(res, 404, { message: `no control function ${body.name}` });
        return reply(fn.apply(control, body.args ?? []));
      }
      default: return send(res, 404, { message: `no control operation ${req.method} ${op}` });
    }
  }

  function publicState() {
    const { sessions, refreshTokens, ...rest } = state;
    return { ...rest, sessions: sessions.size, refreshTokens: refreshTokens.size };
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const rawBody = Buffer.concat(chunks).toString("utf8");
      const url = new URL(req.url, "http://localhost");
      const work = url.pathname.startsWith(`${CONTROL_PREFIX}/`)
        ? Promise.resolve(handleControl(req, res, url, rawBody))
        : handleApi(req, res, url, rawBody);
      work.catch((error) => {
        if (!res.headersSent) send(res, 500, { message: String(error?.message ?? error) });
        else res.destroy();
      });
    });
  });
  const sockets = new Set();
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, options.host ?? "127.0.0.1", resolve);
  });
  const port = server.address().port;

  return {
    url: `http://localhost:${port}`,
    port,
    control,
    requests,
    close() {
      return new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      });
    },
  };
}

// ---- command line ---------------------------------------------------------------

function argValue(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const port = Number(argValue(args, "--port") ?? 0);
  const seedFile = argValue(args, "--seed");
  const seed = seedFile ? JSON.parse(readFileSync(seedFile, "utf8")) : undefined;
  const firm = await startFakeFirm({ port, seed });
  process.stdout.write(`${firm.url}\n`);
  const stop = () => firm.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
