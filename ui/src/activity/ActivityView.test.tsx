import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileEvent, PendingNotice, ServerFileStatus } from "../firm/api";
import { markFiles } from "../shared/fileStatus";
import { ActivityView, type ActivityViewProps } from "./ActivityView";
import { TestFirm } from "../firm/testHttpFirm";
import { fileRows } from "../test/rows";

const NOW = new Date(2026, 11, 17, 15, 0, 0).getTime();
const local = (d: number, h: number, m = 0) => new Date(2026, 11, d, h, m).toISOString();

function event(identifier: string, overrides: Partial<FileEvent> = {}): FileEvent {
  return {
    identifier,
    action: "added",
    fileId: "file-" + identifier,
    fileName: identifier + ".pdf",
    filePath: `/Acme SL/2026/${identifier}.pdf`,
    workspaceId: "ws-acme",
    actorName: "Marta",
    createdAt: local(17, 14),
    notifications: [],
    ...overrides,
  };
}

/** Serves `events` as the firm server does: page 1 with `limit` items and a next page while more remain. */
function serveEvents(firm: TestFirm, events: () => FileEvent[]) {
  firm.on("GET /file-events", (request) => {
    const limit = Number(request.query.get("limit"));
    const all = events();
    return { status: 200, body: { items: all.slice(0, limit), pagination: { nextPage: limit < all.length ? 2 : null } } };
  });
}

function renderView(props: Partial<ActivityViewProps> = {}) {
  const handlers = {
    onSessionExpired: vi.fn(),
    onError: vi.fn(),
    onNotify: vi.fn(),
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
  };
  const base: ActivityViewProps = { visible: true, clientMailEnabled: true, waiting: [], sendingWorkspace: null, ...handlers };
  const view = render(<ActivityView {...base} {...props} />);
  const rerender = (next: Partial<ActivityViewProps>) => view.rerender(<ActivityView {...base} {...props} {...next} />);
  return { ...handlers, rerender };
}

// A selector rather than a role query: role queries over hundreds of rows are slow.
const eventRows = () => [...document.querySelectorAll<HTMLElement>('[role="row"][id^="row-"]')];
const rowIds = () => eventRows().map((row) => row.id.slice(4));

let firm: TestFirm;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  firm = new TestFirm();
  firm.on("POST /sync/status", { status: 200, body: { items: {} } });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("ActivityView loading", () => {
  it("shows 100 events a page and asks a longer first page for each further one", async () => {
    const all = Array.from({ length: 250 }, (_, index) => event(`e${index}`, { action: "modified" }));
    serveEvents(firm, () => all);
    renderView();
    expect(document.querySelector('[data-part="placeholder"]')).not.toBeNull();
    const slow = { timeout: 30_000 };
    await waitFor(() => expect(eventRows()).toHaveLength(100), slow);
    fireEvent.click(screen.getByRole("button", { name: "Carrega’n més" }));
    await waitFor(() => expect(eventRows()).toHaveLength(200), slow);
    fireEvent.click(screen.getByRole("button", { name: "Carrega’n més" }));
    await waitFor(() => expect(eventRows()).toHaveLength(250), slow);
    expect(screen.queryByRole("button", { name: "Carrega’n més" })).toBeNull();
    expect(firm.to("GET /file-events").map((request) => request.query.toString())).toEqual([
      "page=1&limit=100",
      "page=1&limit=200",
      "page=1&limit=300",
    ]);
    // Hundreds of rows take a while to draw in the test document on a busy machine.
  }, 120_000);

  it("shows the load error only before anything was loaded, and retries on the button", async () => {
    let fail = true;
    firm.on("GET /file-events", () =>
      fail ? { status: 500, body: { message: "boom" } } : { status: 200, body: { items: [event("a")], pagination: { nextPage: null } } },
    );
    const { rerender } = renderView({ clientMailEnabled: false });
    await screen.findByText("No s’ha pogut carregar l’activitat.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Torna-ho a provar" }));
    await waitFor(() => expect(rowIds()).toEqual(["a"]));
    // A later failure keeps the list silently.
    fail = true;
    rerender({ clientMailEnabled: false, waiting: [waitingBatch(["x"])] });
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(3));
    expect(rowIds()).toEqual(["a"]);
    expect(screen.queryByText("No s’ha pogut carregar l’activitat.")).toBeNull();
  });

  it("keeps a newer answer when an older load answers after it", async () => {
    firm.on("GET /file-events", () => "hold");
    const { rerender } = renderView({ clientMailEnabled: false });
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(1));
    rerender({ clientMailEnabled: false, waiting: [waitingBatch(["x"])] });
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(2));
    const [older, newer] = firm.to("GET /file-events");
    await act(async () => newer.answer(200, { items: [event("new")], pagination: { nextPage: null } }));
    await waitFor(() => expect(rowIds()).toEqual(["new"]));
    await act(async () => older.answer(200, { items: [event("old")], pagination: { nextPage: 2 } }));
    expect(rowIds()).toEqual(["new"]);
    expect(screen.queryByRole("button", { name: "Carrega’n més" })).toBeNull();
  });

  it("ends the view on an expired session", async () => {
    firm.on("GET /file-events", { status: 401, body: { message: "expired" } });
    const { onSessionExpired } = renderView();
    await waitFor(() => expect(onSessionExpired).toHaveBeenCalledTimes(1));
    expect(screen.queryByText("No s’ha pogut carregar l’activitat.")).toBeNull();
  });

  it("says so when there is no activity at all", async () => {
    serveEvents(firm, () => []);
    renderView();
    await screen.findByText("Encara no hi ha activitat");
    expect(firm.to("POST /sync/status")).toHaveLength(0);
  });
});

function waitingBatch(fileIds: string[], workspaceId = "ws-acme"): PendingNotice {
  return {
    workspaceId,
    files: fileIds.map((fileId) => ({ fileId, path: `/Acme SL/${fileId}.pdf` })),
    startedAt: new Date(NOW - 60_000).toISOString(),
    dueAt: new Date(NOW + 125_400).toISOString(),
  };
}

describe("ActivityView days and batches", () => {
  const events = [
    event("today1", { createdAt: local(17, 9, 5), action: "modified" }),
    event("batched", { createdAt: local(17, 9, 0) }),
    event("yday", { createdAt: local(16, 23, 59), action: "deleted", actorName: null }),
    event("today2", { createdAt: local(17, 8, 0), filePath: "/root.pdf", actorName: undefined, action: "modified" }),
    event("old", { createdAt: local(10, 12, 0), action: "modified" }),
  ];

  it("groups the rows by day in the server's order and hides events of the shown batches", async () => {
    serveEvents(firm, () => events);
    renderView({ waiting: [waitingBatch(["file-batched"])] });
    await waitFor(() => expect(eventRows()).toHaveLength(4));
    const days = [...document.querySelectorAll('[data-part="day"]')];
    expect(days.map((day) => [day.getAttribute("aria-label"), fileRows(day).map((row) => row.id)])).toEqual([
      ["Avui", ["row-today1"]],
      ["Ahir", ["row-yday"]],
      ["Avui", ["row-today2"]],
      ["Dijous, 10 de desembre", ["row-old"]],
    ]);
    expect(screen.getByRole("rowgroup", { name: "Per enviar a Acme SL" }).textContent).toContain("S’enviarà d’aquí a 2:06");

    const [today1, yday, rootFile] = eventRows();
    expect(today1.textContent).toContain("Acme SL › 2026 · Marta");
    expect(today1.textContent).toContain("09:05");
    expect(yday.getAttribute("aria-label")).toBe("yday.pdf, Eliminat");
    expect(within(yday).queryByRole("button", { name: "Elimina" })).toBeNull();
    expect(rootFile.textContent).toContain("Sistema");
    expect(rootFile.textContent).not.toContain("›");
  });

  it.each([null, false])("with client mail %s shows no batch and keeps the batched file's event", async (clientMailEnabled) => {
    serveEvents(firm, () => events);
    renderView({ clientMailEnabled, waiting: [waitingBatch(["file-batched"])] });
    await waitFor(() => expect(rowIds()).toEqual(["today1", "batched", "yday", "today2", "old"]));
    expect(screen.queryByRole("rowgroup", { name: /Per enviar/ })).toBeNull();
  });

  it("loads again when the waiting files change, and hands send-now the view's own load", async () => {
    serveEvents(firm, () => events);
    const { rerender, onSendNow } = renderView({ waiting: [waitingBatch(["file-batched"])] });
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(1));
    rerender({ waiting: [waitingBatch(["file-batched"])] });
    expect(firm.to("GET /file-events")).toHaveLength(1);
    rerender({ waiting: [] });
    await waitFor(() => expect(rowIds()).toContain("batched"));
    expect(firm.to("GET /file-events")).toHaveLength(2);

    rerender({ waiting: [waitingBatch(["file-x"])] });
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(3));
    fireEvent.click(screen.getByRole("button", { name: "Envia ara" }));
    expect(onSendNow).toHaveBeenCalledTimes(1);
    const [batch, done] = onSendNow.mock.calls[0];
    expect(batch.workspaceId).toBe("ws-acme");
    act(() => done());
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(4));
  });
});

describe("ActivityView statuses and notify", () => {
  it("asks the status of each added file once and offers the notice where the server allows it", async () => {
    const status: ServerFileStatus = {
      workspaceId: "ws-server",
      fileId: "srv-1",
      notification: { state: "not_notified", backlog: false },
      emails: [],
    };
    serveEvents(firm, () => [
      event("a"),
      event("a2", { filePath: "/Acme SL/2026/a.pdf" }),
      event("m", { action: "modified" }),
      event("b", { createdAt: local(17, 13) }),
    ]);
    firm.on("POST /sync/status", { status: 200, body: { items: { "/Acme SL/2026/a.pdf": status } } });
    const { onNotify } = renderView();
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Avisa el client" })).toHaveLength(2));
    expect(firm.to("POST /sync/status")[0].body).toEqual({ paths: ["/Acme SL/2026/a.pdf", "/Acme SL/2026/b.pdf"] });

    fireEvent.click(within(document.getElementById("row-a")!).getByRole("button", { name: "Avisa el client" }));
    expect(onNotify).toHaveBeenCalledWith({ workspaceId: "ws-server", fileId: "srv-1", fileName: "a.pdf" }, expect.any(Function));
    // The file without a server status has no notify action.
    expect(within(document.getElementById("row-b")!).queryByRole("button", { name: "Avisa el client" })).toBeNull();
    act(() => onNotify.mock.calls[0][1]());
    await waitFor(() => expect(firm.to("GET /file-events")).toHaveLength(2));
  });
});

describe("ActivityView notice marks", () => {
  it("shows a just-notified file as sending while its mark lasts, then what the server says", async () => {
    const delivered: ServerFileStatus = {
      workspaceId: "ws-acme",
      fileId: "file-marked",
      emails: [{ statuses: [{ key: "delivered", timestamp: new Date(NOW - 3_600_000).toISOString() }] }],
    };
    serveEvents(firm, () => [event("marked"), event("m", { action: "modified", fileId: "file-m-marked" })]);
    firm.on("POST /sync/status", { status: 200, body: { items: { "/Acme SL/2026/marked.pdf": delivered } } });
    // Marks live as long as the page: these ids are this test's own.
    renderView();
    await waitFor(() => expect(document.getElementById("row-marked")?.getAttribute("aria-label")).toBe("marked.pdf, Notificat"));
    act(() => markFiles(["file-marked", "file-m-marked"], 2_500));
    expect(document.getElementById("row-marked")?.getAttribute("aria-label")).toBe("marked.pdf, Enviant-se");
    // Only files added to a client's folder are ever sent.
    expect(document.getElementById("row-m")?.getAttribute("aria-label")).toBe("m.pdf, Modificat");
    await act(async () => {
      vi.setSystemTime(NOW + 2_600);
      await new Promise((resolve) => setTimeout(resolve, 2_600));
    });
    expect(document.getElementById("row-marked")?.getAttribute("aria-label")).toBe("marked.pdf, Notificat");
  });
});

describe("ActivityView keyboard", () => {
  it("moves a cursor over the event rows and acts on the file under it", async () => {
    serveEvents(firm, () => [
      event("one", { action: "modified" }),
      event("gone", { action: "deleted" }),
      event("three", { action: "modified" }),
    ]);
    const { onDelete } = renderView({ waiting: [waitingBatch(["x"])] });
    await waitFor(() => expect(eventRows()).toHaveLength(3));
    const list = screen.getByRole("grid", { name: "Activitat" });
    const selected = () => eventRows().filter((row) => row.getAttribute("aria-selected") === "true").map((row) => row.id);

    fireEvent.keyDown(list, { key: "ArrowUp" });
    expect(selected()).toEqual(["row-one"]);
    expect(list.getAttribute("aria-activedescendant")).toBe("row-one");
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(selected()).toEqual(["row-gone"]);
    fireEvent.keyDown(list, { key: "Delete" });
    expect(onDelete).not.toHaveBeenCalled();
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(selected()).toEqual(["row-three"]);
    fireEvent.keyDown(list, { key: "Backspace", ctrlKey: true });
    expect(onDelete).toHaveBeenCalledWith({ paths: ["/Acme SL/2026/three.pdf"] }, expect.any(Function));
    fireEvent.keyDown(list, { key: "r", ctrlKey: true });
    await waitFor(() => expect(firm.host.callsTo("reveal_synced_file").map((call) => call.args.path)).toEqual(["/Acme SL/2026/three.pdf"]));
    fireEvent.keyDown(list, { key: "Escape" });
    expect(selected()).toEqual([]);
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.mouseDown(list);
    expect(selected()).toEqual([]);
    // A row that took the focus from a click still moves the cursor; keys on a button are its own.
    fireEvent.keyDown(document.getElementById("row-one")!, { key: "ArrowDown" });
    expect(selected()).toEqual(["row-one"]);
    fireEvent.keyDown(screen.getByRole("button", { name: "Envia ara" }), { key: "Delete" });
    expect(onDelete).toHaveBeenCalledTimes(1);
  });
});

describe("ActivityView polling", () => {
  it("polls every 30 s, every 3 s while a file was mailed in the last minutes, not while hidden, and at once when shown", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    vi.setSystemTime(NOW);
    const mailedNow = {
      workspaceId: "ws-acme",
      fileId: "srv-1",
      emails: [{ statuses: [{ key: "sent", timestamp: new Date(NOW).toISOString() }] }],
    };
    let mailed = false;
    serveEvents(firm, () => [event("a")]);
    firm.on("POST /sync/status", () => ({ status: 200, body: { items: mailed ? { "/Acme SL/2026/a.pdf": mailedNow } : {} } }));
    const loads = () => firm.to("GET /file-events").length;
    const { rerender } = renderView();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(loads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(29_000));
    expect(loads()).toBe(1);
    mailed = true;
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    // The answer that shows a fresh e-mail switches to the fast interval with a load at once.
    expect(loads()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(loads()).toBe(4);
    rerender({ visible: false });
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(loads()).toBe(4);
    // Shown again: a load at once.
    rerender({ visible: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(loads()).toBe(5);
  });
});
