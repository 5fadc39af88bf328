import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ArchivePolicy, ServerFileStatus } from "../firm/api";
import { TestFirm } from "../firm/testHttpFirm";
import type { PollTicket } from "../ipc/poll";
import type { Entry, LocalState } from "../ipc/types";
import type { PendingNotice } from "../shared/flows";
import {
  ARRIVAL_MS,
  ArrivalMemory,
  ARRIVALS_POLL_MS,
  batchFor,
  buildRows,
  drawnWindow,
  failedListing,
  findArrivals,
  keysInRect,
  loadingListing,
  MAX_STATUS_PATHS,
  parentOf,
  POLL_MS,
  pollInterval,
  ROW_HEIGHT,
  rowSecondary,
  rowTime,
  runListing,
  scrollToShow,
  selectableKeys,
  selectedFiles,
  SENDING_POLL_MS,
  statusPaths,
  withArchivedFolders,
  type ArrivalInput,
  type Listing,
  type Row,
  type RowInput,
} from "./folderModel";

// Noon on the computer's clock, whatever its time zone.
const NOW = new Date(2025, 1, 3, 12, 0).getTime();
const ago = (ms: number) => new Date(NOW - ms).toISOString();

const file = (path: string, local: LocalState = { kind: "synced" }, incoming = false): Entry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: false,
  size: 1536,
  modifiedMs: incoming ? 0 : NOW - 60_000,
  incoming,
  local,
});
const folder = (path: string, local: LocalState = { kind: "synced" }): Entry => ({ ...file(path, local), isDir: true, size: 0 });

const server = (overrides: Partial<ServerFileStatus> = {}): ServerFileStatus => ({
  workspaceId: "w-a",
  fileId: "f1",
  notification: { state: "notified", backlog: false },
  emails: [],
  addedAt: ago(10 * 60_000),
  addedBy: "Marta",
  ...overrides,
});

const policy = (archived: string[], available: string[] = []): ArchivePolicy =>
  ({
    archived: archived.map((path, i) => ({ path, folderId: `a${i}`, sizeBytes: 2048 })),
    availability: available.map((path) => ({ folderId: `a${archived.indexOf(path)}`, until: null, expired: false })),
  }) as unknown as ArchivePolicy;

describe("folder paths", () => {
  it.each([
    ["/Client A/2024", "/Client A"],
    ["/Client A", "/"],
    ["/Client A/2024/", "/Client A"],
  ])("the parent of %s is %s", (path, parent) => {
    expect(parentOf(path)).toBe(parent);
  });
});

describe("ArrivalMemory", () => {
  it("remembers only files a later listing adds, and forgets them after the arrival window or when they go", () => {
    const memory = new ArrivalMemory();
    memory.record([file("/A/old.pdf")], NOW);
    expect(memory.seenAt("/A/old.pdf")).toBeUndefined();

    memory.record([file("/A/old.pdf"), file("/A/new.pdf"), folder("/A/Sub"), file("/A/gone.pdf")], NOW + 1_000);
    expect(memory.seenAt("/A/new.pdf")).toBe(NOW + 1_000);
    expect(memory.seenAt("/A/Sub")).toBeUndefined();
    expect(memory.seenAt("/A/old.pdf")).toBeUndefined();

    memory.record([file("/A/old.pdf"), file("/A/new.pdf")], NOW + 2_000);
    expect(memory.seenAt("/A/new.pdf")).toBe(NOW + 1_000);
    expect(memory.seenAt("/A/gone.pdf")).toBeUndefined();

    memory.record([file("/A/old.pdf"), file("/A/new.pdf")], NOW + 1_000 + ARRIVAL_MS);
    expect(memory.seenAt("/A/new.pdf")).toBeUndefined();
  });

  it("starts again after a reset: the next listing is a first one", () => {
    const memory = new ArrivalMemory();
    memory.record([], NOW);
    memory.reset();
    memory.record([file("/B/x.pdf")], NOW + 1_000);
    expect(memory.seenAt("/B/x.pdf")).toBeUndefined();
  });
});

describe("the listing's outcome", () => {
  it("asks the server about the first 500 files on this computer, folders and incoming items left out", () => {
    const entries = [
      folder("/A/Sub"),
      file("/A/coming.pdf", { kind: "downloading" }, true),
      ...Array.from({ length: MAX_STATUS_PATHS + 20 }, (_, i) => file(`/A/f${i}.pdf`)),
    ];
    const asked = statusPaths(entries);
    expect(asked).toHaveLength(MAX_STATUS_PATHS);
    expect(asked[0]).toBe("/A/f0.pdf");
    expect(asked[MAX_STATUS_PATHS - 1]).toBe(`/A/f${MAX_STATUS_PATHS - 1}.pdf`);
  });

  const shownA: Listing = { path: "/A", entries: [file("/A/x.pdf")], failed: false, problemKind: null };
  it.each([
    ["a failure keeps the rows of the same path", shownA, "/A", "Syncthing no disponible", shownA.entries, null],
    ["a failure of another path shows no rows", shownA, "/B", "Syncthing no disponible", null, null],
    ["a problem names its kind", loadingListing("/A"), "/A", "problem:tooLong", null, "tooLong"],
    ["a problem after a listing keeps its rows", shownA, "/A", "problem:reserved", shownA.entries, "reserved"],
  ])("%s", (_, shown, path, error, entries, kind) => {
    expect(failedListing(shown, path, error)).toEqual({ path, entries, failed: true, problemKind: kind });
  });
});

describe("runListing", () => {
  let firm: TestFirm;
  let statuses: Record<string, ServerFileStatus>;
  const ticket = (claims: Record<string, boolean> = {}): PollTicket => ({
    live: true,
    claim: (kind = "") => claims[kind] ?? true,
  });
  const sink = () => ({
    listings: [] as Listing[],
    statuses: [] as [string, Record<string, ServerFileStatus>][],
    expired: 0,
    shown: loadingListing("/A") as Listing,
    showListing(next: Listing | ((shown: Listing) => Listing)) {
      this.shown = typeof next === "function" ? next(this.shown) : next;
      this.listings.push(this.shown);
    },
    showStatuses(path: string, items: Record<string, ServerFileStatus>) {
      this.statuses.push([path, items]);
    },
    onSessionExpired() {
      this.expired++;
    },
  });

  beforeEach(() => {
    statuses = {};
    firm = new TestFirm();
    firm.on("POST /sync/status", (request) => {
      const paths = (request.body as { paths: string[] }).paths;
      return { status: 200, body: { items: Object.fromEntries(paths.filter((p) => statuses[p]).map((p) => [p, statuses[p]])) } };
    });
  });
  afterEach(() => vi.useRealTimers());

  it("shows the listing, remembers it for arrivals, then shows the server's states", async () => {
    firm.host.on("list_folder", [file("/A/x.pdf")]);
    statuses["/A/x.pdf"] = server();
    const out = sink();
    const memory = new ArrivalMemory();
    await runListing("/A", ticket(), memory, out);
    expect(firm.host.callsTo("list_folder").map((call) => call.args)).toEqual([{ path: "/A" }]);
    expect(out.listings).toEqual([{ path: "/A", entries: [file("/A/x.pdf")], failed: false, problemKind: null }]);
    expect(out.statuses).toEqual([["/A", { "/A/x.pdf": statuses["/A/x.pdf"] }]]);

    firm.host.on("list_folder", [file("/A/x.pdf"), file("/A/y.pdf")]);
    await runListing("/A", ticket(), memory, out);
    expect(memory.seenAt("/A/y.pdf")).toBeDefined();
  });

  it.each([
    ["a stale listing shows nothing and asks the server nothing", { listing: false }, 0, 0],
    ["a stale status answer is dropped", { status: false }, 1, 0],
  ])("%s", async (_, claims, listings, statusAnswers) => {
    firm.host.on("list_folder", [file("/A/x.pdf")]);
    const out = sink();
    const memory = new ArrivalMemory();
    await runListing("/A", ticket(claims), memory, out);
    expect(out.listings).toHaveLength(listings);
    expect(out.statuses).toHaveLength(statusAnswers);
    expect(firm.to("POST /sync/status")).toHaveLength(listings);
  });

  it("a failed listing logs how long it took and shows the problem's kind", async () => {
    firm.host.on("list_folder", () => {
      throw "problem:tooLong";
    });
    const out = sink();
    await runListing("/A", ticket(), new ArrivalMemory(), out);
    expect(out.shown).toEqual({ path: "/A", entries: null, failed: true, problemKind: "tooLong" });
    const logged = firm.host.callsTo("ui_log").map((call) => call.args.message as string);
    expect(logged).toEqual([expect.stringMatching(/^folder: listing failed after \d+ ms: problem:tooLong$/)]);
  });

  it("an expired session while asking the server hands over to the login", async () => {
    firm.host.on("list_folder", [file("/A/x.pdf")]);
    firm.on("POST /sync/status", { status: 401, body: { message: "Unauthorized" } });
    firm.on("POST /auth/refresh", { status: 401, body: { message: "Unauthorized" } });
    const out = sink();
    await runListing("/A", ticket(), new ArrivalMemory(), out);
    expect(out.expired).toBe(1);
    expect(out.statuses).toEqual([]);
  });
});

describe("batchFor", () => {
  const notice = (workspaceId: string, paths: string[]): PendingNotice =>
    ({
      workspaceId,
      files: paths.map((path, i) => ({ fileId: `${workspaceId}-${i}`, path, addedAt: ago(0), addedBy: "" })),
      dueAt: ago(-60_000),
      startedAt: ago(0),
    }) as PendingNotice;
  const waiting = [notice("empty", []), notice("w-b", ["/Client B/x.pdf"]), notice("w-a", ["/Client A/2024/y.pdf"])];

  it.each([
    ["the client's batch below its folder", true, ["Client A", "2024"], "w-a"],
    ["the client's batch in its folder", true, ["Client B"], "w-b"],
    ["none at the root", true, [], null],
    ["none for a client without one", true, ["Client C"], null],
    ["none with client mail off", false, ["Client A"], null],
    ["none while client mail is unknown", null, ["Client A"], null],
  ])("%s", (_, mail, segments, workspace) => {
    expect(batchFor(waiting, mail, segments)?.workspaceId ?? null).toBe(workspace);
  });
});

describe("withArchivedFolders", () => {
  const listing = [folder("/A/zeta"), file("/A/b.pdf"), file("/A/Alpha.pdf")];

  it.each([
    ["no policy keeps the back end's list", null, "/A", null],
    ["archived folders elsewhere keep it", policy(["/B/x", "/A/sub/deep"]), "/A", null],
    ["an archived folder already listed keeps it", policy(["/A/zeta"]), "/A", null],
    [
      "an archived folder missing here is added, folders first, then names without regard to case",
      policy(["/A/Beta"]),
      "/A",
      ["/A/Beta", "/A/zeta", "/A/Alpha.pdf", "/A/b.pdf"],
    ],
    ["a trailing slash names the same folder", policy(["/A/Beta"]), "/A/", ["/A/Beta", "/A/zeta", "/A/Alpha.pdf", "/A/b.pdf"]],
  ])("%s", (_, archive, path, paths) => {
    const merged = withArchivedFolders(listing, archive, path);
    if (paths === null) expect(merged).toBe(listing);
    else expect(merged.map((entry) => entry.path)).toEqual(paths);
  });

  it("at the root the client folders that are archived join the listing as synced folders", () => {
    const merged = withArchivedFolders([folder("/Client B")], policy(["/Client A", "/Client A/2024"]), "/");
    expect(merged).toEqual([
      { name: "Client A", path: "/Client A", isDir: true, size: 0, modifiedMs: 0, incoming: false, local: { kind: "synced" } },
      folder("/Client B"),
    ]);
  });
});

describe("findArrivals", () => {
  const memory = new ArrivalMemory();
  memory.record([file("/A/old.pdf")], NOW - 100_000);
  memory.record([file("/A/old.pdf"), file("/A/fresh.pdf")], NOW - 10_000);

  const base = (entries: Entry[], overrides: Partial<ArrivalInput> = {}): ArrivalInput => ({
    entries,
    serverStatus: {},
    batchPaths: new Set(),
    memory,
    syncPaused: false,
    clientMailEnabled: true,
    atRoot: false,
    now: NOW,
    ...overrides,
  });

  it.each([
    ["the server holds its notice as pending", file("/A/x.pdf"), server({ notification: { state: "pending", backlog: false } }), "scheduled"],
    ["the server registered it moments ago", file("/A/x.pdf"), server({ notification: undefined, addedAt: ago(ARRIVAL_MS - 1) }), "scheduled"],
    ["the server registered it long ago", file("/A/x.pdf"), server({ notification: undefined, addedAt: ago(ARRIVAL_MS) }), null],
    ["the server notified it", file("/A/x.pdf"), server(), null],
    ["it is being sent and the server does not know it yet", file("/A/x.pdf", { kind: "uploading" }), undefined, "uploading"],
    ["it waits to be sent", file("/A/x.pdf", { kind: "waitingUpload" }), undefined, "uploading"],
    ["it appeared during the view's life", file("/A/fresh.pdf"), undefined, "scheduled"],
    ["it was there at the first listing", file("/A/old.pdf"), undefined, null],
    ["it is in conflict", file("/A/x.pdf", { kind: "conflict" }), server({ notification: { state: "pending", backlog: false } }), null],
    ["it is still on its way here", file("/A/x.pdf", { kind: "downloading" }, true), undefined, null],
  ])("a file arrives when %s", (_, entry, status, key) => {
    const found = findArrivals(base([entry], { serverStatus: status ? { [entry.path]: status } : {} }));
    expect(found.map((arrival) => arrival.status.key)).toEqual(key ? [key] : []);
  });

  it.each([
    ["at the root", { atRoot: true }],
    ["with sync paused", { syncPaused: true }],
    ["with client mail off", { clientMailEnabled: false }],
    ["while client mail is unknown", { clientMailEnabled: null }],
    ["for a file of the batch", { batchPaths: new Set(["/A/x.pdf"]) }],
    ["before the first listing", { entries: null }],
  ])("nothing arrives %s", (_, overrides) => {
    const entry = file("/A/x.pdf", { kind: "uploading" });
    expect(findArrivals(base([entry], overrides))).toEqual([]);
  });
});

describe("buildRows", () => {
  const rowInput = (entries: Entry[], overrides: Partial<RowInput> = {}): RowInput => ({
    entries,
    serverStatus: {},
    policy: null,
    syncPaused: false,
    clientMailEnabled: true,
    hidden: new Set(),
    isMarked: () => false,
    ...overrides,
  });
  const one = (entry: Entry, overrides: Partial<RowInput> = {}) => buildRows(rowInput([entry], overrides))[0];

  it.each([
    ["a synced folder has no badge", folder("/A/Sub"), {}, null, false],
    ["a folder shows its transfer", folder("/A/Sub", { kind: "downloading" }), {}, "downloading", false],
    ["a file the server does not know is up to date, never without client", file("/A/x.pdf"), {}, "synced", false],
    ["a file the server does not know, with sync paused, says so", file("/A/x.pdf"), { syncPaused: true }, "syncPaused", false],
    [
      "an incoming file with sync paused shows its transfer",
      file("/A/x.pdf", { kind: "downloading" }, true),
      { syncPaused: true },
      "downloading",
      false,
    ],
    [
      "a file never notified offers the notice",
      file("/A/x.pdf"),
      { serverStatus: { "/A/x.pdf": server({ notification: { state: "not_notified", backlog: false } }) } },
      "notNotified",
      true,
    ],
    [
      "a file without a client offers no notice",
      file("/A/x.pdf"),
      { serverStatus: { "/A/x.pdf": server({ workspaceId: null as unknown as string }) } },
      "noClient",
      false,
    ],
    [
      "a just-notified file shows sending while marked",
      file("/A/x.pdf"),
      { serverStatus: { "/A/x.pdf": server() }, isMarked: (id: string | undefined) => id === "f1" },
      "sending",
      false,
    ],
  ])("%s", (_, entry, overrides, key, offersNotice) => {
    const row = one(entry, overrides as Partial<RowInput>);
    expect(row.status?.key ?? null).toBe(key);
    expect(row.notify !== null).toBe(offersNotice);
  });

  it("a notice target names the server's file and the entry's name", () => {
    const row = one(file("/A/x.pdf"), {
      serverStatus: { "/A/x.pdf": server({ fileId: "f9", notification: { state: "not_notified", backlog: false } }) },
    });
    expect(row.notify).toEqual({ workspaceId: "w-a", fileId: "f9", fileName: "x.pdf" });
  });

  it("leaves out the files shown in the waiting section and tags archived folders", () => {
    const rows = buildRows(
      rowInput([folder("/A/Old"), folder("/A/Back"), file("/A/x.pdf"), file("/A/y.pdf")], {
        hidden: new Set(["/A/y.pdf"]),
        policy: policy(["/A/Old", "/A/Back"], ["/A/Back"]),
      }),
    );
    expect(rows.map((row) => [row.entry.path, row.archived?.folderId ?? null, row.available])).toEqual([
      ["/A/Old", "a0", false],
      ["/A/Back", "a1", true],
      ["/A/x.pdf", null, false],
    ]);
    expect(rows.map(rowSecondary)).toEqual(["2 kB", "", "1,5 kB"]);
  });

  it("selects rows by path; incoming items cannot be selected and folders are never counted", () => {
    const rows = buildRows(rowInput([folder("/A/Sub"), file("/A/x.pdf"), file("/A/in.pdf", { kind: "downloading" }, true)]));
    expect(selectableKeys(rows)).toEqual(["/A/Sub", "/A/x.pdf"]);
    expect(selectedFiles(rows, new Set(["/A/Sub", "/A/x.pdf"]))).toEqual(["/A/x.pdf"]);
  });
});

describe("row texts", () => {
  const row = (entry: Entry, status?: ServerFileStatus): Row => ({
    entry,
    status: null,
    notify: null,
    server: status,
    archived: undefined,
    available: false,
  });
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["an incoming item says it is coming", row(file("/A/x.pdf", { kind: "downloading" }, true)), "Arribant del servidor"],
    ["a file shows its size and who added it", row(file("/A/x.pdf"), server()), "1,5 kB · Marta"],
    ["a file the server does not know shows its size", row(file("/A/x.pdf")), "1,5 kB"],
    ["a folder on this computer shows nothing", row(folder("/A/Sub")), ""],
  ])("%s", (_, given, secondary) => {
    expect(rowSecondary(given)).toBe(secondary);
  });

  it.each([
    ["the server's time wins", row(file("/A/x.pdf"), server({ addedAt: ago(0) })), "12:00"],
    ["else the modification time", row(file("/A/x.pdf")), "11:59"],
    ["no time for an item without one", row(file("/A/x.pdf", { kind: "downloading" }, true)), ""],
  ])("time column: %s", (_, given, time) => {
    expect(rowTime(given)).toBe(time);
  });
});

describe("pollInterval", () => {
  const withStatus = (key: string, emails: ServerFileStatus["emails"] = []): Row[] => [
    {
      entry: file("/A/x.pdf"),
      status: { key: key as never, tone: "info", canNotify: false },
      notify: null,
      server: server({ emails }),
      archived: undefined,
      available: false,
    },
  ];

  it.each([
    ["files arriving", 1, withStatus("sending"), ARRIVALS_POLL_MS],
    ["a notice going out", 0, withStatus("sending"), SENDING_POLL_MS],
    ["a notice sent moments ago", 0, withStatus("sent", [{ statuses: [{ key: "sent", timestamp: new Date().toISOString() }] }]), SENDING_POLL_MS],
    ["a notice sent long ago", 0, withStatus("sent", [{ statuses: [{ key: "sent", timestamp: ago(3_600_000) }] }]), POLL_MS],
    ["nothing in flight", 0, withStatus("delivered"), POLL_MS],
  ])("%s", (_, arrivals, rows, interval) => {
    expect(pollInterval(arrivals, rows)).toBe(interval);
  });
});

describe("long lists", () => {
  const rows: Row[] = Array.from({ length: 300 }, (_, i) => ({
    entry: i === 2 ? file(`/A/in${i}.pdf`, { kind: "downloading" }, true) : file(`/A/f${i}.pdf`),
    status: null,
    notify: null,
    server: undefined,
    archived: undefined,
    available: false,
  }));

  it.each([
    ["at the top", 0, 900, { first: 0, last: 32 }],
    ["scrolled a little, within the margin", 10 * ROW_HEIGHT, 900, { first: 0, last: 44 }],
    ["scrolled far", 100 * ROW_HEIGHT + 20, 900, { first: 88, last: 132 }],
    ["above the rows (a header in view)", -60, 900, { first: 0, last: 32 }],
  ])("draws the rows in reach %s", (_, top, height, window) => {
    expect(drawnWindow(top, height)).toEqual(window);
  });

  it.each([
    ["rows the rectangle crosses, incoming ones left out", { left: 20, top: 8 + ROW_HEIGHT + 5, width: 50, height: 2 * ROW_HEIGHT }, ["/A/f1.pdf", "/A/f3.pdf"]],
    ["a rectangle in the side padding selects nothing", { left: 0, top: 8, width: 10, height: 400 }, []],
    ["a rectangle below the last row selects nothing", { left: 20, top: 8 + 300 * ROW_HEIGHT, width: 50, height: 100 }, []],
  ])("a marquee selects %s", (_, rect, keys) => {
    expect(keysInRect(rect, rows, 8, 600)).toEqual(keys);
  });

  it.each([
    ["a row in view stays", 5, 0, 900, null],
    ["a row above is brought to the top edge", 5, 20 * ROW_HEIGHT, 900, 8 + 5 * ROW_HEIGHT],
    ["a row below is brought to the bottom edge", 40, 0, 900, 8 + 41 * ROW_HEIGHT - 900],
  ])("keyboard steps: %s", (_, index, scrollTop, height, expected) => {
    expect(scrollToShow(index, 8, scrollTop, height)).toBe(expected);
  });
});
