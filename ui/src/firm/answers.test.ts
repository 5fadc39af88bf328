// The firm server's answers as they enter: malformed records are left out and
// logged once per call, answers of the wrong shape fail like a failed request.
// The server is the fake firm, whose routes are rewritten to serve the faults.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  getArchivedChildren,
  getArchivePolicy,
  getClientMailSetting,
  getServerIdentity,
  getServerStatus,
  getUserRole,
  getWaitingNotices,
  listFileEvents,
  previewNotice,
  sendNotice,
  sendPendingNow,
  updateDeviceName,
} from "./api";
import { MalformedAnswerError, resetAnswerLogForTests } from "./answers";
import { ApiError } from "./client";
import { startTestHost, type TestHost } from "./testFirm";

const ME = "MYDEVICE-AAAA";
const goodStatus = {
  workspaceId: "ws-1",
  fileId: "f1",
  notification: { state: "pending", backlog: false },
  emails: [{ statuses: [{ key: "sent", timestamp: "2026-12-01T09:05:00.000Z" }] }],
  addedAt: "2026-12-01T09:00:00.000Z",
  addedBy: "Anna Puig",
};
const goodEvent = {
  identifier: "e1",
  action: "added",
  fileId: "f1",
  fileName: "a.pdf",
  filePath: "/Client SL/a.pdf",
  workspaceId: "ws-1",
  actorName: null,
  createdAt: "2026-12-01T09:00:00Z",
  notifications: [],
};
const goodBatch = {
  workspaceId: "ws-1",
  files: [{ fileId: "f1", path: "/Client SL/a.pdf", addedAt: null }],
  dueAt: "2026-12-01T18:00:00.000Z",
  startedAt: "2026-12-01T09:00:00.000Z",
  pausedUntil: null,
};
const seed = {
  firm: { name: "Gestoria Puig" },
  users: [{ email: "anna@example.com", password: "p", role: "admin" }],
  serverIdentity: { deviceId: "SERVER-DEV", addresses: ["tcp://127.0.0.1:22001"], folderId: "docs", folderLabel: "Documents" },
  devices: [{ _id: "reg-1", syncthingId: ME, name: "Vell" }],
  workspaces: [{ id: "ws-1", name: "Client SL", recipients: [{ name: "Joan", email: "joan@client.example" }] }],
  fileEvents: [goodEvent],
  fileStatuses: { "/Client SL/a.pdf": goodStatus },
  waiting: [goodBatch],
  settings: { clientMail: { enabled: true } },
  archivePolicy: {
    version: 4,
    archived: [{ path: "/Antic SL", folderId: "antic", sizeBytes: 1024 }],
    availability: [{ folderId: "antic", until: null, deviceId: ME }],
  },
  archivedChildren: {
    antic: {
      folders: [{ name: "2019", folderId: "f2019", sizeBytes: 10 }],
      files: [{ fileId: "f9", name: "balanç.pdf", size: 20, contentModifiedAt: "2019-05-01T10:00:00Z" }],
    },
  },
};

let host: TestHost;

beforeEach(async () => {
  resetAnswerLogForTests();
  host = await startTestHost({ seed });
  host.connect();
  host.seedSession("anna@example.com");
});

afterEach(async () => {
  await host.close();
});

/** The warnings the page sent to the host's log. */
const warnings = () =>
  host.commands
    .filter((command) => command.cmd === "ui_log")
    .map((command) => String((command.args as { message: unknown }).message));

type Answer = Record<string, any>;

interface RecordCase {
  name: string;
  method: string;
  path: string;
  call: () => Promise<unknown>;
  /** The answer with one malformed record added to its list. */
  add: (answer: Answer, bad: unknown) => unknown;
  /** What the call gives when the bad record is left out. */
  kept: unknown;
  bad: unknown[];
}

const recordCases: RecordCase[] = [
  {
    name: "activity events",
    method: "GET",
    path: "/file-events",
    call: () => listFileEvents(1, 100),
    add: (answer, bad) => ({ ...answer, items: [bad, ...answer.items] }),
    kept: { items: [expect.objectContaining({ identifier: "e1" })], pagination: { nextPage: null } },
    bad: [
      null,
      "e2",
      { ...goodEvent, identifier: "e2", filePath: 7 },
      { ...goodEvent, identifier: "e2", filePath: "Client SL/a.pdf" },
      { ...goodEvent, identifier: "e2", action: "renamed" },
      { ...goodEvent, identifier: "e2", createdAt: "ahir" },
      { ...goodEvent, identifier: "e2", notifications: null },
      { ...goodEvent, identifier: "e2", notifications: [{ statuses: [{ key: "sent", timestamp: 5 }] }] },
      { ...goodEvent, identifier: "e2", actorName: { name: "Anna" } },
    ],
  },
  {
    name: "file statuses",
    method: "POST",
    path: "/sync/status",
    call: () => getServerStatus(["/Client SL/a.pdf", "/Client SL/b.pdf"]),
    add: (answer, bad) => ({ items: { ...answer.items, "/Client SL/b.pdf": bad } }),
    kept: { "/Client SL/a.pdf": goodStatus },
    bad: [
      null,
      [],
      { ...goodStatus, fileId: null },
      { ...goodStatus, emails: "none" },
      { ...goodStatus, notification: { state: "queued", backlog: false } },
      { ...goodStatus, notification: { state: "pending" } },
      { ...goodStatus, addedAt: "not a time" },
    ],
  },
  {
    name: "waiting batches",
    method: "GET",
    path: "/sync/waiting",
    call: () => getWaitingNotices(),
    add: (answer, bad) => ({ items: [...answer.items, bad] }),
    kept: [goodBatch],
    bad: [
      null,
      { ...goodBatch, files: null },
      { ...goodBatch, files: [null] },
      { ...goodBatch, files: [{ fileId: "f2", path: 3 }] },
      { ...goodBatch, dueAt: null },
      { ...goodBatch, workspaceId: 12 },
      { ...goodBatch, pausedUntil: "demà" },
    ],
  },
  {
    name: "notice preview recipients",
    method: "POST",
    path: "/files/notify/preview",
    call: () => previewNotice("ws-1", ["f1"]),
    add: (answer, bad) => ({ recipients: [bad, ...answer.recipients] }),
    kept: { recipients: [{ name: "Joan", email: "joan@client.example" }] },
    bad: [null, { name: "Pau" }, { name: "Pau", email: ["pau@client.example"] }],
  },
  {
    name: "notice result recipients",
    method: "POST",
    path: "/files/notify",
    call: () => sendNotice("ws-1", ["f1"]),
    add: (answer, bad) => ({ ...answer, recipients: [...answer.recipients, bad] }),
    kept: { files: 1, recipients: [{ name: "Joan", email: "joan@client.example" }] },
    bad: [7, { email: "pau@client.example" }],
  },
  {
    name: "archived subfolders",
    method: "GET",
    path: "/sync/archived-folders/antic/children",
    call: () => getArchivedChildren("antic", ME),
    add: (answer, bad) => ({ ...answer, folders: [...answer.folders, bad] }),
    kept: seed.archivedChildren.antic,
    bad: [
      null,
      { name: "2020", folderId: "f2020", sizeBytes: -1 },
      { name: null, folderId: "f2020", sizeBytes: 1 },
      { name: "2020", folderId: "f2020", sizeBytes: "1 kB" },
    ],
  },
  {
    name: "archived files",
    method: "GET",
    path: "/sync/archived-folders/antic/children",
    call: () => getArchivedChildren("antic", ME),
    add: (answer, bad) => ({ ...answer, files: [bad, ...answer.files] }),
    kept: seed.archivedChildren.antic,
    bad: [
      "f8",
      { fileId: "f8", name: "x.pdf", size: Number.MAX_VALUE * -1 },
      { fileId: 8, name: "x.pdf", size: 1 },
      { fileId: "f8", name: "x.pdf", size: 1, contentModifiedAt: "ahir" },
    ],
  },
];

describe("a malformed record is left out, and logged once per call", () => {
  for (const row of recordCases) {
    it.each(row.bad.map((bad) => ({ bad, shown: JSON.stringify(bad) })))(`${row.name}: $shown`, async ({ bad }) => {
      host.firm.control.override(row.method, `*${row.path}`, (answer) => row.add(answer, bad));
      expect(await row.call()).toEqual(row.kept);
      expect(await row.call()).toEqual(row.kept);
      const lines = warnings();
      expect(lines).toHaveLength(1);
      expect(lines[0]).toContain(`firm: ${row.method} `);
      expect(lines[0]).toContain("left out a malformed record");
      expect(lines[0]).toContain(JSON.stringify(bad).slice(0, 40));
    });
  }

  it("a registration whose id is not text is passed over when renaming this computer", async () => {
    host.firm.control.override("GET", "*/devices", (answer) => [{ _id: null, syncthingId: ME }, ...answer]);
    await updateDeviceName(ME, "Nou");
    expect(host.firm.requests.at(-1)).toMatchObject({ method: "PATCH", path: "/devices/reg-1", body: { name: "Nou" } });
    expect(warnings()).toEqual([expect.stringContaining('firm: GET /devices: left out a malformed record')]);
  });
});

interface AnswerCase {
  name: string;
  method: string;
  path: string;
  call: () => Promise<unknown>;
  bad: unknown[];
}

const answerCases: AnswerCase[] = [
  {
    name: "server identity",
    method: "GET",
    path: "/devices/server-identity",
    call: () => getServerIdentity(),
    bad: [undefined, {}, [], { ...seed.serverIdentity, deviceId: null }, { ...seed.serverIdentity, addresses: "tcp://x" }],
  },
  { name: "devices", method: "GET", path: "/devices", call: () => updateDeviceName(ME, "Nou"), bad: [undefined, {}, "reg-1"] },
  {
    name: "activity",
    method: "GET",
    path: "/file-events",
    call: () => listFileEvents(1, 100),
    bad: [undefined, [], { items: null, pagination: { nextPage: null } }, { items: [] }, { items: [], pagination: { nextPage: "2" } }],
  },
  {
    name: "file statuses",
    method: "POST",
    path: "/sync/status",
    call: () => getServerStatus(["/Client SL/a.pdf"]),
    bad: [undefined, {}, { items: [] }, { items: "x" }],
  },
  {
    name: "client mail setting",
    method: "GET",
    path: "/settings",
    call: () => getClientMailSetting(),
    bad: [undefined, [], "on", { clientMail: true }],
  },
  {
    name: "notice preview",
    method: "POST",
    path: "/files/notify/preview",
    call: () => previewNotice("ws-1", ["f1"]),
    bad: [undefined, {}, { recipients: null }],
  },
  {
    name: "notice result",
    method: "POST",
    path: "/files/notify",
    call: () => sendNotice("ws-1", ["f1"]),
    bad: [undefined, { recipients: [] }, { files: "1", recipients: [] }],
  },
  { name: "waiting batches", method: "GET", path: "/sync/waiting", call: () => getWaitingNotices(), bad: [undefined, {}, { items: null }, []] },
  {
    name: "send-now result",
    method: "POST",
    path: "/files/notify/pending",
    call: () => sendPendingNow("ws-1"),
    bad: [undefined, {}, { result: null }, { result: "sent", reason: 3 }],
  },
  {
    name: "archive policy",
    method: "GET",
    path: "/sync/archive-policy",
    call: () => getArchivePolicy(ME),
    bad: [
      undefined,
      {},
      { version: 5, availability: [] },
      { version: 5, archived: [], availability: null },
      { version: 5, archived: [null], availability: [] },
      { version: 5, archived: [{ path: "Antic SL", folderId: "antic", sizeBytes: 1 }], availability: [] },
      { version: 5, archived: [{ path: "/Antic SL", sizeBytes: 1 }], availability: [] },
      { version: 5, archived: [], availability: [{ folderId: "antic", until: null }] },
      { version: 5, archived: [], availability: [{ folderId: "antic", until: "demà", expired: false }] },
      { version: 5, now: "ara", archived: [], availability: [] },
    ],
  },
  {
    name: "archived folder contents",
    method: "GET",
    path: "/sync/archived-folders/antic/children",
    call: () => getArchivedChildren("antic", ME),
    bad: [undefined, {}, { folders: [], files: null }],
  },
  { name: "role", method: "GET", path: "/auth/me", call: () => getUserRole(), bad: [undefined, "admin", { role: ["admin"] }] },
];

describe("an answer of the wrong shape fails like a failed request", () => {
  for (const row of answerCases) {
    it.each(row.bad.map((bad) => ({ bad, shown: JSON.stringify(bad) ?? "no body" })))(`${row.name}: $shown`, async ({ bad }) => {
      host.firm.control.override(row.method, `*${row.path}`, () => bad);
      const failure = await row.call().then(
        () => null,
        (error: unknown) => error,
      );
      expect(failure).toBeInstanceOf(ApiError);
      expect(failure).toBeInstanceOf(MalformedAnswerError);
      expect(failure).toMatchObject({ name: "ApiError", status: 0 });
      await row.call().catch(() => undefined);
      const lines = warnings();
      expect(lines).toHaveLength(1);
      expect(lines[0]).toMatch(new RegExp(`^firm: ${row.method} \\S+: malformed answer \\(`));
    });
  }
});

describe("well-formed answers pass unchanged", () => {
  it("keeps keys the interface does not read, and takes an explicit empty policy as it is", async () => {
    host.firm.control.override("GET", "*/sync/archive-policy", () => ({ version: "v9", archived: [], availability: [], extra: 1 }));
    expect(await getArchivePolicy(ME)).toEqual({ version: "v9", archived: [], availability: [], extra: 1 });
    host.firm.control.override("GET", "*/sync/waiting", () => ({ items: [{ ...goodBatch, note: "x" }] }));
    expect(await getWaitingNotices()).toEqual([{ ...goodBatch, note: "x" }]);
    expect(await getClientMailSetting()).toEqual({ enabled: true });
    host.firm.control.override("GET", "*/settings", () => ({ clientMail: { enabled: "yes" } }));
    expect(await getClientMailSetting()).toEqual({ enabled: false });
    host.firm.control.override("POST", "*/files/notify/pending", () => ({ result: "queued" }));
    expect(await sendPendingNow("ws-1")).toEqual({ result: "queued" });
    expect(warnings()).toEqual([]);
  });
});
