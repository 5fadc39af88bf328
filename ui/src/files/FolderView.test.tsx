import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { TestFirm } from "../firm/testHttpFirm";
import type { Entry, LocalState } from "../ipc/types";
import type { ServerFileStatus } from "../firm/api";
import { ArchiveController } from "../archive/ArchiveController";
import { FolderView, type FolderViewProps } from "./FolderView";
import { VIRTUAL_FROM_ROWS } from "./folderModel";
import { fileRows } from "../test/rows";

const entry = (path: string, isDir = false, local: LocalState = { kind: "synced" }, incoming = false): Entry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir,
  size: isDir ? 0 : 1536,
  modifiedMs: incoming ? 0 : Date.parse("2025-02-03T10:00:00Z"),
  incoming,
  local,
});

const notified = (fileId: string): ServerFileStatus => ({
  workspaceId: "w-a",
  fileId,
  notification: { state: "notified", backlog: false },
  emails: [{ statuses: [{ key: "delivered", timestamp: "2025-02-03T10:05:00Z" }] }],
  addedAt: "2025-02-03T10:01:00Z",
  addedBy: "Marta",
});

let firm: TestFirm;
let listings: Record<string, Entry[] | string>;
let statuses: Record<string, ServerFileStatus>;

beforeEach(() => {
  listings = {};
  statuses = {};
  firm = new TestFirm();
  firm.host
    .on("list_folder", ({ path }: { path?: unknown }) => {
      const answer = listings[String(path)];
      if (answer === undefined || typeof answer === "string") throw answer ?? "No s'ha pogut llegir la carpeta";
      return answer;
    })
    .on("import_files", ({ sources }: { sources?: unknown }) => (sources as string[]).map((s) => s.slice(s.lastIndexOf("/") + 1)));
  firm.on("POST /sync/status", (request) => {
    const paths = (request.body as { paths: string[] }).paths;
    return { status: 200, body: { items: Object.fromEntries(paths.filter((p) => statuses[p]).map((p) => [p, statuses[p]])) } };
  });
});

afterEach(() => {
  vi.useRealTimers();
});

function props(overrides: Partial<FolderViewProps> = {}): FolderViewProps {
  return {
    path: "/Client A",
    rootLabel: "Empreses",
    syncPaused: false,
    visible: true,
    clientMailEnabled: true,
    waiting: [],
    sendingWorkspace: null,
    archive: null,
    onNavigate: vi.fn(),
    onSessionExpired: vi.fn(),
    onMessage: vi.fn(),
    onNotify: vi.fn(),
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
    onMove: vi.fn(),
    onArrivals: vi.fn(),
    ...overrides,
  };
}

const rowNames = () => fileRows().map((row) => row.getAttribute("aria-label"));
const row = (name: string) => fileRows().find((r) => r.querySelector("[data-row-name]")?.textContent === name)!;

describe("FolderView listing", () => {
  it("draws every entry with its state, the server's notice state of the first files, and names as text", async () => {
    const hostile = "<img src=x onerror=alert(1)>.pdf";
    listings["/Client A"] = [
      entry("/Client A/2024", true, { kind: "downloading" }),
      entry("/Client A/Nou", true, { kind: "queued" }, true),
      entry("/Client A/a.pdf"),
      entry("/Client A/b.pdf", false, { kind: "downloading" }, true),
      entry("/Client A/" + hostile, false, { kind: "conflict" }),
      entry("/Client A/c.pdf"),
    ];
    statuses["/Client A/a.pdf"] = notified("f-a");
    render(<FolderView {...props()} />);
    await waitFor(() => expect(rowNames()).toContain("a.pdf, Notificat"));
    expect(rowNames()).toEqual([
      "2024, Baixant…",
      "Nou, En espera",
      "a.pdf, Notificat",
      "b.pdf, Baixant…",
      `${hostile}, Hi ha dues versions`,
      // Without a server status a file shows its local state, never "Sense client".
      "c.pdf, Al dia",
    ]);
    expect(document.querySelector("img")).toBeNull();
    // Only files that are here are asked about.
    expect(firm.to("POST /sync/status")[0].body).toEqual({
      paths: ["/Client A/a.pdf", `/Client A/${hostile}`, "/Client A/c.pdf"],
    });
    expect(row("a.pdf").textContent).toContain("1,5 kB · Marta");
    expect(row("b.pdf").textContent).toContain("Arribant del servidor");
    expect(row("b.pdf").getAttribute("data-select-key")).toBeNull();
    expect(screen.getByText("6 elements")).toBeTruthy();
  });

  it("asks the server about the first 500 files only", async () => {
    listings["/Client A"] = Array.from({ length: 600 }, (_, i) => entry(`/Client A/f${String(i).padStart(3, "0")}.pdf`));
    render(<FolderView {...props()} />);
    await waitFor(() => expect(firm.to("POST /sync/status")).toHaveLength(1));
    const asked = (firm.to("POST /sync/status")[0].body as { paths: string[] }).paths;
    expect(asked).toHaveLength(500);
    expect(asked.at(-1)).toBe("/Client A/f499.pdf");
  });

  it("an answer for a folder the user has left never replaces the current one", async () => {
    firm.host.hold("list_folder");
    const view = render(<FolderView {...props()} />);
    view.rerender(<FolderView {...props({ path: "/Client B" })} />);
    const [oldCall, newCall] = firm.host.callsTo("list_folder");
    expect(newCall.args).toEqual({ path: "/Client B" });
    newCall.resolve([entry("/Client B/new.pdf")]);
    await waitFor(() => expect(rowNames()).toEqual(["new.pdf, Al dia"]));
    await act(async () => oldCall.resolve([entry("/Client A/old.pdf")]));
    expect(rowNames()).toEqual(["new.pdf, Al dia"]);
  });

  it.each([
    ["problem:tooLong", "Aquesta carpeta no es pot crear en aquest ordinador.", "La ruta és massa llarga per a Windows."],
    ["problem:someday", "Aquesta carpeta no es pot crear en aquest ordinador.", "Es tornarà a provar automàticament."],
    ["No hi ha cap carpeta configurada", "No s’ha pogut llegir la carpeta.", "Torna-ho a provar"],
  ])("a listing failing with %s", async (error, title, detail) => {
    listings["/Client A"] = error;
    render(<FolderView {...props()} />);
    await waitFor(() => expect(screen.getByText(title)).toBeTruthy());
    expect(document.body.textContent).toContain(detail);
  });

  it("a failure after a listing keeps its rows; retry lists again", async () => {
    listings["/Client A"] = "No s'ha pogut llegir la carpeta";
    render(<FolderView {...props()} />);
    await waitFor(() => expect(screen.getByText("No s’ha pogut llegir la carpeta.")).toBeTruthy());
    listings["/Client A"] = [entry("/Client A/a.pdf")];
    fireEvent.click(screen.getByRole("button", { name: "Torna-ho a provar" }));
    await waitFor(() => expect(rowNames()).toEqual(["a.pdf, Al dia"]));
    listings["/Client A"] = "Syncthing no disponible";
    await act(async () => firm.host.emit("sync:changed", null));
    await new Promise((r) => setTimeout(r, 900));
    expect(firm.host.callsTo("list_folder").length).toBeGreaterThanOrEqual(3);
    expect(rowNames()).toEqual(["a.pdf, Al dia"]);
    expect(screen.queryByText("No s’ha pogut llegir la carpeta.")).toBeNull();
  });
});

describe("FolderView arrivals and paused sync", () => {
  it("a file that appears after the first listing waits in the arrivals, not among the rows; one already there does not", async () => {
    listings["/Client A"] = [entry("/Client A/old.pdf")];
    const onArrivals = vi.fn();
    render(<FolderView {...props({ onArrivals })} />);
    await waitFor(() => expect(rowNames()).toEqual(["old.pdf, Al dia"]));
    listings["/Client A"] = [entry("/Client A/new.pdf"), entry("/Client A/old.pdf")];
    await act(async () => firm.host.emit("sync:changed", null));
    await waitFor(() => expect(onArrivals).toHaveBeenLastCalledWith(1), { timeout: 2_000 });
    expect(rowNames()).toContain("old.pdf, Al dia");
    expect(rowNames()).toContain("new.pdf, S’enviarà aviat");
    expect(rowNames()).not.toContain("new.pdf, Al dia");
  });

  it("an arrival ends after its 90 s although every poll answers the same listing", async () => {
    vi.useFakeTimers();
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    listings["/Client A"] = [entry("/Client A/old.pdf")];
    const onArrivals = vi.fn();
    render(<FolderView {...props({ onArrivals })} />);
    await advance(100);
    listings["/Client A"] = [entry("/Client A/new.pdf"), entry("/Client A/old.pdf")];
    await act(async () => firm.host.emit("sync:changed", null));
    await advance(1_000);
    expect(onArrivals).toHaveBeenLastCalledWith(1);
    const listed = firm.host.callsTo("list_folder").length;

    await advance(90_000);
    // Polled every 1.5 s meanwhile, each answer the same as the last.
    expect(firm.host.callsTo("list_folder").length - listed).toBeGreaterThan(50);
    expect(onArrivals).toHaveBeenLastCalledWith(0);
    expect(rowNames()).toEqual(["new.pdf, Al dia", "old.pdf, Al dia"]);
  });

  it("at the root nothing arrives; with sync paused files without a server status say so", async () => {
    listings["/"] = [entry("/loose.pdf", false, { kind: "uploading" }), entry("/Client A", true)];
    const onArrivals = vi.fn();
    render(<FolderView {...props({ path: "/", syncPaused: true, onArrivals })} />);
    await waitFor(() => expect(rowNames()).toEqual(["loose.pdf, Sincronització en pausa", "Client A"]));
    expect(screen.getByText(/La sincronització està en pausa/)).toBeTruthy();
    expect(onArrivals).not.toHaveBeenCalledWith(1);
  });
});

describe("FolderView selection and keys", () => {
  beforeEach(() => {
    listings["/Client A"] = [
      entry("/Client A/2024", true),
      entry("/Client A/2025", true),
      entry("/Client A/a.pdf"),
      entry("/Client A/b.pdf"),
      entry("/Client A/c.pdf", false, { kind: "downloading" }, true),
    ];
  });

  it("folders are highlighted but only files are counted, moved and deleted", async () => {
    const onDelete = vi.fn();
    const onMove = vi.fn();
    render(<FolderView {...props({ onDelete, onMove })} />);
    await waitFor(() => expect(rowNames()).toHaveLength(5));
    fireEvent.click(row("2024"));
    fireEvent.click(row("2025"), { metaKey: true });
    fireEvent.click(row("a.pdf"), { ctrlKey: true });
    fireEvent.click(row("c.pdf"), { ctrlKey: true }); // still arriving: not selectable
    const toolbar = screen.getByRole("toolbar", { name: "1 fitxer seleccionat" });
    expect(row("2024").getAttribute("aria-selected")).toBe("true");
    expect(row("c.pdf").getAttribute("aria-selected")).toBe("false");
    fireEvent.click(within(toolbar).getByRole("button", { name: "Elimina" }));
    expect(onDelete).toHaveBeenCalledWith({ paths: ["/Client A/a.pdf"] }, expect.any(Function));
    fireEvent.click(within(toolbar).getByRole("button", { name: "Mou a…" }));
    expect(onMove).toHaveBeenCalledWith({ paths: ["/Client A/a.pdf"] }, expect.any(Function));
    fireEvent.click(within(toolbar).getByRole("button", { name: "Treu la selecció" }));
    expect(screen.queryByRole("toolbar")).toBeNull();
  });

  it("keys: arrows, Cmd+A, Delete and Cmd+Backspace, Backspace to the parent, Enter and Cmd+R on one row", async () => {
    const onDelete = vi.fn();
    const onNavigate = vi.fn();
    render(<FolderView {...props({ onDelete, onNavigate })} />);
    await waitFor(() => expect(rowNames()).toHaveLength(5));
    const list = screen.getByRole("grid");
    fireEvent.keyDown(list, { key: "ArrowUp" });
    expect(list.getAttribute("aria-activedescendant")).toBe("entry-" + encodeURIComponent("/Client A/b.pdf"));
    fireEvent.keyDown(list, { key: "ArrowUp", shiftKey: true });
    expect(screen.getByRole("toolbar", { name: "2 fitxers seleccionats" })).toBeTruthy();
    fireEvent.keyDown(list, { key: "Backspace", metaKey: true });
    expect(onDelete).toHaveBeenLastCalledWith({ paths: ["/Client A/a.pdf", "/Client A/b.pdf"] }, expect.any(Function));
    fireEvent.keyDown(list, { key: "Escape" });
    expect(screen.queryByRole("toolbar")).toBeNull();
    fireEvent.keyDown(list, { key: "a", ctrlKey: true });
    expect(screen.getByRole("toolbar", { name: "2 fitxers seleccionats" })).toBeTruthy();
    fireEvent.keyDown(list, { key: "Delete" });
    expect(onDelete).toHaveBeenCalledTimes(2);

    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowUp" });
    fireEvent.keyDown(list, { key: "Enter" });
    expect(onNavigate).toHaveBeenLastCalledWith("/Client A/2024");
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "r", metaKey: true });
    await waitFor(() =>
      expect(firm.host.callsTo("reveal_synced_file").map((c) => c.args)).toEqual([{ path: "/Client A/a.pdf" }]),
    );
    fireEvent.keyDown(list, { key: "Backspace" });
    expect(onNavigate).toHaveBeenLastCalledWith("/");
  });

  it("points assistive technology at its cursor's row only while that row is listed", async () => {
    listings["/Client A"] = [entry("/Client A/a.pdf"), entry("/Client A/b.pdf")];
    const onDelete = vi.fn();
    render(<FolderView {...props({ onDelete })} />);
    await waitFor(() => expect(rowNames()).toHaveLength(2));
    const list = screen.getByRole("grid");
    fireEvent.keyDown(list, { key: "ArrowDown" });
    const first = "entry-" + encodeURIComponent("/Client A/a.pdf");
    expect(list.getAttribute("aria-activedescendant")).toBe(first);
    expect(document.getElementById(first)?.hasAttribute("data-current")).toBe(true);

    // The file goes (deleted, moved): the list names no element that is not there.
    fireEvent.keyDown(list, { key: "Delete" });
    const refresh = onDelete.mock.calls[0][1] as () => void;
    listings["/Client A"] = [entry("/Client A/b.pdf")];
    act(() => refresh());
    await waitFor(() => expect(rowNames()).toHaveLength(1));
    expect(list.hasAttribute("aria-activedescendant")).toBe(false);
    expect(document.querySelector("[data-current]")).toBeNull();
  });

  it("Backspace alone at the root does nothing", async () => {
    listings["/"] = [entry("/Client A", true)];
    const onNavigate = vi.fn();
    render(<FolderView {...props({ path: "/", onNavigate })} />);
    await waitFor(() => expect(rowNames()).toHaveLength(1));
    fireEvent.keyDown(screen.getByRole("grid"), { key: "Backspace" });
    expect(onNavigate).not.toHaveBeenCalled();
  });
});

describe("FolderView drop", () => {
  it("files dragged over show the overlay; a drop copies them here and lists again", async () => {
    listings["/Client A"] = [];
    const onMessage = vi.fn();
    // With client mail off the new files do not become arrivals, whose faster polling would list again.
    render(<FolderView {...props({ onMessage, clientMailEnabled: false })} />);
    await waitFor(() => expect(screen.getByText("Aquesta carpeta és buida")).toBeTruthy());
    await act(async () => firm.host.emit("drag:enter", { paths: ["/home/u/x.pdf"], position: { x: 1, y: 1 } }));
    expect(screen.getByText("Deixa anar per copiar-ho a «Client A»")).toBeTruthy();
    await act(async () => firm.host.emit("drag:leave", null));
    expect(screen.queryByText("Deixa anar per copiar-ho a «Client A»")).toBeNull();

    listings["/Client A"] = [entry("/Client A/x.pdf"), entry("/Client A/y.pdf")];
    const before = firm.host.callsTo("list_folder").length;
    await act(async () => firm.host.emit("drag:drop", { paths: ["/home/u/x.pdf", "/tmp/y.pdf"], position: { x: 1, y: 1 } }));
    await waitFor(() => expect(onMessage).toHaveBeenCalledWith("2 fitxers copiats a «Client A»."));
    expect(firm.host.callsTo("import_files").map((c) => c.args)).toEqual([
      { into: "/Client A", sources: ["/home/u/x.pdf", "/tmp/y.pdf"] },
    ]);
    await waitFor(() => expect(rowNames()).toHaveLength(2));
    expect(firm.host.callsTo("list_folder").length).toBe(before + 1);
  });

  it("a failed import shows the back end's text; an empty drop imports nothing", async () => {
    listings["/Client A"] = [];
    firm.host.fail("import_files", "No s'ha pogut copiar x.pdf: Permission denied");
    const onMessage = vi.fn();
    render(<FolderView {...props({ onMessage })} />);
    await waitFor(() => expect(firm.host.callsTo("list_folder")).toHaveLength(1));
    await act(async () => firm.host.emit("drag:drop", { paths: [] }));
    expect(firm.host.callsTo("import_files")).toHaveLength(0);
    await act(async () => firm.host.emit("drag:drop", { paths: ["/x.pdf"] }));
    await waitFor(() => expect(onMessage).toHaveBeenCalledWith("No s'ha pogut copiar x.pdf: Permission denied"));
  });
});

describe("FolderView long lists", () => {
  it("draws only the rows near the view, and a marquee still selects rows it scrolls past", async () => {
    const count = 10_000;
    listings["/Client A"] = Array.from({ length: count }, (_, i) => entry(`/Client A/f${String(i).padStart(5, "0")}.pdf`));
    render(<FolderView {...props()} />);
    await waitFor(() => expect(document.querySelector("[data-rows]")?.getAttribute("data-rows")).toBe(String(count)));
    expect(count).toBeGreaterThan(VIRTUAL_FROM_ROWS);
    const drawn = fileRows();
    expect(drawn.length).toBeLessThan(100);

    const list = screen.getByRole("grid");
    Object.defineProperty(list, "clientWidth", { value: 600 });
    Object.defineProperty(list, "clientHeight", { value: 460 });
    vi.spyOn(list, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 600, 460));
    // Press over the second row, then drag down past the bottom edge twice.
    fireEvent.mouseDown(list, { button: 0, clientX: 100, clientY: 60 });
    fireEvent.mouseMove(window, { clientX: 100, clientY: 450 });
    fireEvent.mouseMove(window, { clientX: 100, clientY: 455 });
    fireEvent.mouseUp(window);
    // 12 px scrolled by the first move: the marquee ends at 455 + 12 in content coordinates, past the top of row 10 (460).
    const toolbar = screen.getByRole("toolbar");
    expect(toolbar.getAttribute("aria-label")).toBe("10 fitxers seleccionats");
  });
});

/** Client A with a.pdf in its batch and b.pdf never notified; gives the batch. */
function clientWithBatch() {
  listings["/Client A"] = [entry("/Client A/a.pdf"), entry("/Client A/b.pdf")];
  statuses["/Client A/b.pdf"] = { workspaceId: "w-a", fileId: "f-b", notification: { state: "not_notified", backlog: false }, emails: [] };
  return {
    workspaceId: "w-a",
    files: [{ fileId: "f-a", path: "/Client A/a.pdf" }],
    dueAt: new Date(Date.now() + 600_000).toISOString(),
    startedAt: new Date(Date.now() - 60_000).toISOString(),
  };
}

describe("FolderView with the firm's batches and archive", () => {
  it("files of this client's batch wait in its section; a file never notified offers the notice", async () => {
    const batch = clientWithBatch();
    const onNotify = vi.fn();
    render(<FolderView {...props({ waiting: [batch], onNotify })} />);
    await waitFor(() => expect(row("b.pdf").getAttribute("aria-label")).toBe("b.pdf, Sense avís"));
    const section = document.querySelector("[data-workspace=w-a]") as HTMLElement;
    expect(section.textContent).toContain("a.pdf");
    expect(document.querySelectorAll("[data-rows] [role=row]")).toHaveLength(1);
    fireEvent.click(within(row("b.pdf")).getByRole("button", { name: /Avisa el client/ }));
    expect(onNotify).toHaveBeenCalledWith({ workspaceId: "w-a", fileId: "f-b", fileName: "b.pdf" }, expect.any(Function));
  });

  it("keys pressed on a button inside the list are the button's: a selected row is neither opened nor left", async () => {
    const batch = clientWithBatch();
    const onNavigate = vi.fn();
    const onSendNow = vi.fn();
    render(<FolderView {...props({ waiting: [batch], onNavigate, onSendNow })} />);
    await waitFor(() => expect(row("b.pdf").getAttribute("aria-label")).toBe("b.pdf, Sense avís"));
    fireEvent.click(row("b.pdf"));
    expect(row("b.pdf").getAttribute("aria-selected")).toBe("true");
    const section = document.querySelector("[data-workspace=w-a]") as HTMLElement;
    const controls = [
      within(section).getByRole("button", { name: "Envia ara" }),
      within(row("b.pdf")).getByRole("button", { name: /Avisa el client/ }),
    ];
    for (const control of controls) {
      for (const key of ["Enter", "Backspace", "Delete", "Escape", "ArrowDown"]) fireEvent.keyDown(control, { key });
    }
    expect(onNavigate).not.toHaveBeenCalled();
    expect(firm.host.callsTo("open_synced_file")).toEqual([]);
    expect(row("b.pdf").getAttribute("aria-selected")).toBe("true");
    // The list's own keys still work.
    fireEvent.keyDown(screen.getByRole("grid"), { key: "Enter" });
    await waitFor(() => expect(firm.host.callsTo("open_synced_file").map((c) => c.args)).toEqual([{ path: "/Client A/b.pdf" }]));
  });

  it("archived subfolders follow an empty listing with their tags; inside an available one the bar puts it back", async () => {
    const policy = {
      version: 1,
      now: new Date().toISOString(),
      archived: [
        { path: "/Antic", folderId: "fa", sizeBytes: 1536 },
        { path: "/Beta", folderId: "fb", sizeBytes: 10 },
        { path: "/Beta/Vell", folderId: "fv", sizeBytes: 10 },
      ],
      availability: [{ folderId: "fb", until: null, expired: false }],
    };
    firm.host
      .on("st_my_id", "DEVICE-1")
      .on("archive_apply", (args: Record<string, unknown>) => (args.targets as { path: string }[]).map((t) => ({ path: t.path, freed: true })))
      .on("archive_disk_space", { free: 10 ** 12, total: 2 * 10 ** 12 });
    const server = {
      getArchivePolicy: vi.fn(async () => policy),
      requestAvailability: vi.fn(async () => undefined),
      releaseAvailability: vi.fn(async () => undefined),
      setFolderArchived: vi.fn(async () => undefined),
      getUserRole: vi.fn(async () => "member"),
    };
    const archive = new ArchiveController(() => undefined, { server, storage: null });
    archive.start();
    listings["/"] = [];
    const view = render(<FolderView {...props({ path: "/", archive })} />);
    await waitFor(() => expect(rowNames()).toEqual(["Antic", "Beta"]));
    expect(screen.getByText("Aquesta carpeta és buida")).toBeTruthy();
    expect(row("Antic").textContent).toContain("Arxivada");
    expect(row("Antic").textContent).toContain("1,5 kB");
    expect(row("Beta").textContent).toContain("Disponible");

    const putBack = vi.spyOn(archive, "putBack").mockResolvedValue(undefined);
    const onMessage = vi.fn();
    listings["/Beta"] = [];
    view.rerender(<FolderView {...props({ path: "/Beta", archive, onMessage })} />);
    await waitFor(() => expect(rowNames()).toEqual(["Vell"]));
    fireEvent.click(screen.getByRole("button", { name: "Torna-la a arxivar" }));
    expect(onMessage).toHaveBeenCalledWith("La carpeta sortirà d’aquest ordinador.");
    expect(putBack).toHaveBeenCalledWith(policy.archived[1]);
    archive.stop();
  });
});
