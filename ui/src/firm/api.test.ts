import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  announceMoves,
  claimDevice,
  DEVICE_NOT_REGISTERED_TEXT,
  excludeFromPendingNotice,
  getArchivedChildren,
  getArchivePolicy,
  getClientMailSetting,
  getServerIdentity,
  getServerStatus,
  getUserRole,
  getWaitingNotices,
  listFileEvents,
  pausePendingNotice,
  previewNotice,
  releaseAvailability,
  requestAvailability,
  sendNotice,
  sendPendingNow,
  setFolderArchived,
  updateDeviceName,
} from "./api";
import { ApiError } from "./client";
import { startTestHost, type TestHost } from "./testFirm";

const ME = "MYDEVICE-AAAA";
const status = (fileId: string) => ({
  workspaceId: "ws-1",
  fileId,
  notification: { state: "pending", backlog: false },
  emails: [],
  addedAt: "2026-12-01T09:00:00.000Z",
  addedBy: "Anna Puig",
});
const seed = {
  firm: { name: "Gestoria Puig" },
  users: [
    { email: "anna@example.com", password: "p", role: "admin" },
    { email: "pere@example.com", password: "p", role: "member" },
  ],
  serverIdentity: { deviceId: "SERVER-DEV", addresses: ["tcp://127.0.0.1:22001"], folderId: "docs", folderLabel: "Documents" },
  devices: [
    { _id: "other", syncthingId: "OTHER", name: "Altre" },
    { _id: "reg/1 a", syncthingId: ME, name: "Vell" },
    { _id: "reg-2", syncthingId: ME, name: "Duplicat" },
  ],
  workspaces: [
    { id: "ws-1", name: "Client SL", recipients: [{ name: "Joan", email: "joan@client.example" }] },
    { id: "ws-empty", name: "Buit SL", recipients: [] },
  ],
  fileEvents: [
    { identifier: "e1", action: "added", fileId: "f1", fileName: "a.pdf", filePath: "/Client SL/a.pdf", workspaceId: "ws-1", createdAt: "2026-12-01T09:00:00Z" },
    { identifier: "e2", action: "deleted", fileId: "f2", fileName: "b.pdf", filePath: "/Client SL/b.pdf", workspaceId: "ws-1", createdAt: "2026-12-02T09:00:00Z" },
  ],
  fileStatuses: { "/Client SL/a.pdf": status("f1"), "/Buit SL/c.pdf": { ...status("f3"), workspaceId: "ws-empty" } },
  waiting: [
    {
      workspaceId: "ws-1",
      files: [
        { fileId: "f1", path: "/Client SL/a.pdf" },
        { fileId: "f4", path: "/Client SL/d.pdf" },
      ],
      dueAt: "2026-12-01T18:00:00.000Z",
      startedAt: "2026-12-01T09:00:00.000Z",
      pausedUntil: null,
    },
  ],
  archivePolicy: {
    version: 4,
    archived: [{ path: "/Antic SL", folderId: "antic/1 x", sizeBytes: 1024 }],
    availability: [{ folderId: "antic/1 x", until: null, deviceId: ME }],
  },
  archivedChildren: {
    "antic/1 x": { folders: [{ name: "2019", folderId: "f2019", sizeBytes: 10 }], files: [{ fileId: "f9", name: "balanç.pdf", size: 20 }] },
  },
};

let host: TestHost;

beforeEach(async () => {
  host = await startTestHost({ seed });
  host.connect("/api/v2");
  host.seedSession("anna@example.com");
});

afterEach(async () => {
  await host.close();
});

const last = () => {
  const r = host.firm.requests.at(-1)!;
  return { method: r.method, path: `${r.path}${r.search}`, body: r.body };
};

describe("each call's request and answer", () => {
  it.each([
    {
      call: () => getServerIdentity(),
      request: { method: "GET", path: "/api/v2/devices/server-identity", body: undefined },
      answer: seed.serverIdentity,
    },
    {
      call: () => claimDevice("NEWDEV", "Portàtil"),
      request: { method: "POST", path: "/api/v2/devices/claim", body: { syncthingId: "NEWDEV", name: "Portàtil" } },
      answer: undefined,
    },
    {
      call: () => listFileEvents(1, 300),
      request: { method: "GET", path: "/api/v2/file-events?page=1&limit=300", body: undefined },
      answer: { items: [expect.objectContaining({ identifier: "e2" }), expect.objectContaining({ identifier: "e1" })], pagination: { nextPage: null } },
    },
    {
      call: () => listFileEvents(2, 1, "added", "ws 1&x", "", null),
      request: { method: "GET", path: "/api/v2/file-events?page=2&limit=1&action=added&workspaceId=ws+1%26x", body: undefined },
      answer: { items: [], pagination: { nextPage: null } },
    },
    {
      call: () => getServerStatus(["/Client SL/a.pdf", "/Client SL/none.pdf"]),
      request: { method: "POST", path: "/api/v2/sync/status", body: { paths: ["/Client SL/a.pdf", "/Client SL/none.pdf"] } },
      answer: { "/Client SL/a.pdf": status("f1") },
    },
    {
      call: () => previewNotice("ws-1", ["f1"]),
      request: { method: "POST", path: "/api/v2/files/notify/preview", body: { workspaceId: "ws-1", fileIds: ["f1"] } },
      answer: { recipients: [{ name: "Joan", email: "joan@client.example" }] },
    },
    {
      call: () => sendNotice("ws-1", ["f1"]),
      request: { method: "POST", path: "/api/v2/files/notify", body: { workspaceId: "ws-1", fileIds: ["f1"] } },
      answer: { files: 1, recipients: [{ name: "Joan", email: "joan@client.example" }] },
    },
    {
      call: () => getWaitingNotices(),
      request: { method: "GET", path: "/api/v2/sync/waiting", body: undefined },
      answer: seed.waiting,
    },
    {
      call: () => sendPendingNow("ws-1"),
      request: { method: "POST", path: "/api/v2/files/notify/pending", body: { workspaceId: "ws-1" } },
      answer: { result: "sent" },
    },
    {
      call: () => sendPendingNow("ws-none"),
      request: { method: "POST", path: "/api/v2/files/notify/pending", body: { workspaceId: "ws-none" } },
      answer: { result: "nothing" },
    },
    {
      call: () => pausePendingNotice("ws-1"),
      request: { method: "POST", path: "/api/v2/files/notify/pending/pause", body: { workspaceId: "ws-1" } },
      answer: undefined,
    },
    {
      call: () => excludeFromPendingNotice("ws-1", ["f4"]),
      request: { method: "POST", path: "/api/v2/files/notify/pending/exclude", body: { workspaceId: "ws-1", fileIds: ["f4"] } },
      answer: undefined,
    },
    {
      call: () => announceMoves([{ from: "/A/x.pdf", to: "/B/x.pdf" }]),
      request: { method: "POST", path: "/api/v2/sync/moves", body: { moves: [{ from: "/A/x.pdf", to: "/B/x.pdf" }] } },
      answer: undefined,
    },
    {
      call: () => getArchivePolicy("DEV/1 +"),
      request: { method: "GET", path: "/api/v2/sync/archive-policy?deviceId=DEV%2F1%20%2B", body: undefined },
      answer: { version: 4, now: expect.any(String), archived: seed.archivePolicy.archived, availability: [] },
    },
    {
      call: () => getArchivePolicy(ME),
      request: { method: "GET", path: `/api/v2/sync/archive-policy?deviceId=${ME}`, body: undefined },
      answer: expect.objectContaining({ availability: [{ folderId: "antic/1 x", until: null, expired: false }] }),
    },
    {
      call: () => getArchivedChildren("antic/1 x", ME),
      request: { method: "GET", path: `/api/v2/sync/archived-folders/antic%2F1%20x/children?deviceId=${ME}`, body: undefined },
      answer: seed.archivedChildren["antic/1 x"],
    },
    {
      call: () => requestAvailability(ME, "antic/1 x", "2026-12-31T00:00:00.000Z"),
      request: { method: "POST", path: "/api/v2/sync/availability", body: { deviceId: ME, folderId: "antic/1 x", until: "2026-12-31T00:00:00.000Z" } },
      answer: undefined,
    },
    {
      call: () => requestAvailability(ME, "antic/1 x", null),
      request: { method: "POST", path: "/api/v2/sync/availability", body: { deviceId: ME, folderId: "antic/1 x", until: null } },
      answer: undefined,
    },
    {
      call: () => releaseAvailability(ME, "antic/1 x"),
      request: { method: "POST", path: "/api/v2/sync/availability/release", body: { deviceId: ME, folderId: "antic/1 x" } },
      answer: undefined,
    },
    {
      call: () => setFolderArchived("antic/1 x", false),
      request: { method: "PUT", path: "/api/v2/folders/antic%2F1%20x/archive", body: { archived: false } },
      answer: undefined,
    },
    {
      call: () => getUserRole(),
      request: { method: "GET", path: "/api/v2/auth/me", body: undefined },
      answer: "admin",
    },
  ])("$request.method $request.path", async ({ call, request, answer }) => {
    const result = await call();
    expect(last()).toEqual(request);
    expect(result).toEqual(answer);
  });
});

describe("calls with their own rules", () => {
  it("empty path and move lists make no request", async () => {
    expect(await getServerStatus([])).toEqual({});
    await announceMoves([]);
    expect(host.firm.requests).toHaveLength(0);
  });

  it.each([
    [{ clientMail: { enabled: true } }, true],
    [{ clientMail: { enabled: "true" } }, false],
    [{ clientMail: { enabled: 1 } }, false],
    [{ clientMail: null }, false],
    [{}, false],
  ])("client mail %j counts as enabled: %s", async (settings, enabled) => {
    host.firm.control.setSettings(settings);
    expect(await getClientMailSetting()).toEqual({ enabled });
  });

  it("renames the first registration with this computer's id, escaping its id in the path", async () => {
    await updateDeviceName(ME, "Nou nom");
    expect(host.firm.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      "GET /api/v2/devices",
      "PATCH /api/v2/devices/reg%2F1%20a",
    ]);
    expect(host.firm.requests[1].body).toEqual({ name: "Nou nom" });
    expect(host.firm.control.state.devices.map((d: { name: string }) => d.name)).toEqual(["Altre", "Nou nom", "Duplicat"]);
  });

  it("refuses to rename a computer the firm does not list, after one request", async () => {
    const error = await updateDeviceName("UNKNOWN", "x").then(() => null, (e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 404, message: DEVICE_NOT_REGISTERED_TEXT });
    expect(host.firm.requests).toHaveLength(1);
  });

  it.each([
    { call: () => previewNotice("ws-empty", ["f3"]), code: "NO_RECIPIENTS" },
    { call: () => sendNotice("ws-1", ["f-unknown"]), code: "FILE_NOT_ELIGIBLE" },
    { call: () => sendNotice("ws-1", ["f2"]), code: "FILE_NOT_ELIGIBLE" },
  ])("a refused notice carries its code $code", async ({ call, code }) => {
    await expect(call()).rejects.toMatchObject({ name: "ApiError", status: 422, code });
  });

  it("a notice in progress is told apart by its code", async () => {
    host.firm.control.inject({ path: "*/files/notify", status: 409, body: { message: "ja s'envia", code: "NOTIFY_IN_PROGRESS" } });
    await expect(sendNotice("ws-1", ["f1"])).rejects.toMatchObject({ status: 409, code: "NOTIFY_IN_PROGRESS", message: "ja s'envia" });
  });

  it("only an administrator may un-archive", async () => {
    host.seedSession("pere@example.com");
    await expect(setFolderArchived("antic/1 x", false)).rejects.toMatchObject({ status: 403, code: "FORBIDDEN" });
    expect(await getUserRole()).toBe("member");
  });

  it("availability asked by this computer shows in its policy with a new version, and release removes it", async () => {
    const before = await getArchivePolicy("D2");
    await requestAvailability("D2", "antic/1 x", new Date(Date.now() - 1000).toISOString());
    const after = await getArchivePolicy("D2");
    expect(after.version).not.toEqual(before.version);
    expect(after.availability).toEqual([{ folderId: "antic/1 x", until: expect.any(String), expired: true }]);
    await releaseAvailability("D2", "antic/1 x");
    expect((await getArchivePolicy("D2")).availability).toEqual([]);
  });
});
