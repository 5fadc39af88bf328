import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { createElement } from "react";
import type { LocalState } from "../ipc/types";
import {
  deriveFileStatus,
  folderStatus,
  heldMarkCount,
  isMarked,
  markFiles,
  markFilesWhileSending,
  recentlyMailed,
  SENDING_MARK_MS,
  summarizeEmails,
  useNoticeMarks,
  withSendingMark,
  type EmailDeliveryLike,
  type FileContext,
  type FileStatus,
} from "./fileStatus";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const mails = (...latest: (string | null)[]): EmailDeliveryLike[] =>
  latest.map((key) =>
    key === null ? { statuses: [] } : { statuses: [{ key: "enqueued", timestamp: ago(60_000) }, { key, timestamp: ago(1_000) }] },
  );

const synced: LocalState = { kind: "synced" };
const client = { action: "added", workspaceId: "w1" } as const;

type Case = [string, LocalState, FileContext, boolean | null, Partial<FileStatus>];

const cases: Case[] = [
  ["local error beats a failed notice", { kind: "error", reason: "inUse" }, { ...client, recipients: mails("error"), notification: { state: "not_notified", reason: "send_failed" } }, true, { key: "syncError", tone: "danger", canNotify: false }],
  ["conflict beats deletion", { kind: "conflict" }, { action: "deleted" }, true, { key: "conflict", tone: "warning" }],
  ["deleted event", synced, { action: "deleted", workspaceId: "w1", recipients: mails("error") }, true, { key: "deleted", tone: "neutral" }],
  ["e-mail error while downloading, no not_notified state: no notify", { kind: "downloading" }, { ...client, recipients: mails("sent", "error") }, true, { key: "noticeError", tone: "danger", canNotify: false }],
  ["send_failed state offers notify", synced, { ...client, notification: { state: "not_notified", reason: "send_failed", backlog: false } }, null, { key: "noticeError", canNotify: true }],
  ["send_failed with mail off: no notify", synced, { ...client, notification: { state: "not_notified", reason: "send_failed", backlog: false } }, false, { key: "noticeError", canNotify: false }],
  ["downloading", { kind: "downloading" }, client, true, { key: "downloading", tone: "progress" }],
  ["uploading", { kind: "uploading" }, client, true, { key: "uploading", tone: "progress" }],
  ["queued", { kind: "queued" }, { action: "added" }, true, { key: "queued", tone: "neutral" }],
  ["waiting to upload", { kind: "waitingUpload" }, client, true, { key: "waitingUpload", tone: "neutral" }],
  ["no client", synced, { action: "added", workspaceId: "" }, true, { key: "noClient", tone: "warning" }],
  ["delivered and opened", synced, { ...client, recipients: mails("delivered", "opened") }, true, { key: "delivered", tone: "brand" }],
  ["enqueued and opened count as sent", synced, { ...client, recipients: mails("enqueued", "opened") }, true, { key: "sent", tone: "info" }],
  ["an e-mail without statuses: sending", synced, { ...client, recipients: mails("delivered", null) }, true, { key: "sending", tone: "info" }],
  ["pending", synced, { ...client, notification: { state: "pending", backlog: false } }, true, { key: "scheduled", tone: "info" }],
  ["notified without e-mails", synced, { ...client, notification: { state: "notified", backlog: false } }, true, { key: "sent", tone: "info" }],
  ["backlog stays neutral even with mail off", synced, { ...client, notification: { state: "not_notified", backlog: true } }, false, { key: "backlog", tone: "neutral", canNotify: false }],
  ["not notified with mail off", synced, { ...client, notification: { state: "not_notified", backlog: false } }, false, { key: "mailOff", tone: "neutral", canNotify: false }],
  ["not notified, mail unknown behaves as on", synced, { ...client, notification: { state: "not_notified", backlog: false } }, null, { key: "notNotified", tone: "warning", canNotify: true }],
  ["mail off, no record", synced, client, false, { key: "mailOff", tone: "neutral" }],
  ["no notification record: synced", { kind: "unknown" }, client, true, { key: "synced", tone: "neutral", canNotify: false }],
  ["unrecognised state within 2 minutes", synced, { ...client, notification: { state: "weird" }, addedAt: ago(119_000) }, true, { key: "scheduled", tone: "info" }],
  ["unrecognised state after 2 minutes", synced, { ...client, notification: { state: "weird" }, addedAt: ago(121_000) }, true, { key: "notNotified", tone: "warning", canNotify: true }],
  ["unrecognised state, no addedAt", synced, { ...client, notification: { state: "weird" } }, true, { key: "notNotified", canNotify: true }],
  ["modified event", { kind: "unknown" }, { action: "modified", workspaceId: "w1" }, true, { key: "modified", tone: "neutral" }],
  ["other action", synced, { action: "renamed" }, true, { key: "synced", tone: "neutral" }],
];

describe("deriveFileStatus", () => {
  it.each(cases)("%s", (_name, local, context, clientMailEnabled, expected) => {
    const got = deriveFileStatus(local, context, { clientMailEnabled, now: NOW });
    expect(got).toMatchObject({ canNotify: false, ...expected });
  });
});

describe("summarizeEmails", () => {
  it.each([
    ["nothing", undefined, "none"],
    ["empty", [], "none"],
    ["one error among delivered", mails("delivered", "error"), "error"],
    ["all delivered or opened", mails("opened", "delivered"), "delivered"],
    ["enqueued counts as sent", mails("enqueued", "delivered"), "sent"],
    ["unknown key", mails("bounced"), "sending"],
    ["no statuses", mails(null), "sending"],
  ] as const)("%s", (_name, list, expected) => {
    expect(summarizeEmails(list as EmailDeliveryLike[] | undefined)).toBe(expected);
  });

  it("takes the status with the greatest timestamp, whatever the order, without reordering the list", () => {
    const statuses = [
      { key: "delivered", timestamp: "2026-03-10T11:00:00Z" },
      { key: "error", timestamp: "2026-03-10T11:30:00Z" },
      { key: "sent", timestamp: "2026-03-10T10:00:00Z" },
    ];
    const copy = statuses.map((s) => ({ ...s }));
    expect(summarizeEmails([{ statuses }])).toBe("error");
    expect(statuses).toEqual(copy);
  });
});

describe("withSendingMark and recentlyMailed", () => {
  it.each([
    ["delivered", true, "sending"],
    ["sent", true, "sending"],
    ["scheduled", true, "sending"],
    ["notNotified", true, "notNotified"],
    ["delivered", false, "delivered"],
  ] as const)("%s marked=%s shows %s", (key, marked, expected) => {
    expect(withSendingMark({ key, tone: "brand", canNotify: false }, marked).key).toBe(expected);
  });

  it.each([
    ["no record", null, false],
    ["no e-mails", { emails: [] }, false],
    ["newest status 2 minutes old", { emails: [{ statuses: [{ key: "sent", timestamp: ago(600_000) }] }, { statuses: [{ key: "sent", timestamp: ago(120_000) }] }] }, true],
    ["newest status 4 minutes old", { emails: [{ statuses: [{ key: "sent", timestamp: ago(240_000) }] }] }, false],
    ["unparsable timestamp", { emails: [{ statuses: [{ key: "sent", timestamp: "zzz" }] }] }, false],
  ] as const)("%s", (_name, record, expected) => {
    expect(recentlyMailed(record as never, NOW)).toBe(expected);
  });
});

describe("folderStatus", () => {
  it.each([
    [{ kind: "synced" }, null],
    [{ kind: "unknown" }, null],
    [{ kind: "error", reason: "tooLong" }, "syncError"],
    [{ kind: "conflict" }, "conflict"],
    [{ kind: "downloading" }, "downloading"],
    [{ kind: "waitingUpload" }, "waitingUpload"],
  ] as const)("%j gives %s", (local, key) => {
    expect(folderStatus(local as LocalState)?.key ?? null).toBe(key);
  });
});

describe("notice marks", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => vi.useRealTimers());

  it("forgets marks that ran out, so that the page does not keep every file ever notified", () => {
    // Whatever earlier tests marked runs out first.
    vi.advanceTimersByTime(SENDING_MARK_MS + 1_000);
    expect(heldMarkCount()).toBe(0);
    markFiles(["gone-1", "gone-2"], 2_500);
    markFiles(["kept"], 60_000);
    expect(heldMarkCount()).toBe(3);
    vi.advanceTimersByTime(2_600);
    expect(heldMarkCount()).toBe(1);
    expect(isMarked("kept")).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(heldMarkCount()).toBe(0);
  });

  it("a mark lasts its duration; an earlier expiry never shortens a later one", () => {
    markFiles(["a"], 2_500);
    expect(isMarked("a")).toBe(true);
    expect(isMarked("")).toBe(false);
    expect(isMarked(null)).toBe(false);
    vi.advanceTimersByTime(2_501);
    expect(isMarked("a")).toBe(false);

    markFiles(["b"], 60_000);
    markFiles(["b"], 2_500);
    vi.advanceTimersByTime(10_000);
    expect(isMarked("b")).toBe(true);
  });

  it("a send-now mark holds until released, then lasts 2,500 ms more", () => {
    const release = markFilesWhileSending(["c", "d"]);
    vi.advanceTimersByTime(3_600_000);
    expect(isMarked("c")).toBe(true);
    release();
    vi.advanceTimersByTime(2_400);
    expect(isMarked("d")).toBe(true);
    vi.advanceTimersByTime(200);
    expect(isMarked("d")).toBe(false);
  });

  it("subscribed views redraw when a mark is set and again when it runs out", () => {
    const seen: boolean[] = [];
    function Probe() {
      useNoticeMarks();
      seen.push(isMarked("e"));
      return null;
    }
    render(createElement(Probe));
    act(() => markFiles(["e"], 1_000));
    expect(seen.at(-1)).toBe(true);
    act(() => vi.advanceTimersByTime(1_100));
    expect(seen.at(-1)).toBe(false);
  });
});
