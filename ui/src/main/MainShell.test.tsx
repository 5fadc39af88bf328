import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TestFirm } from "../firm/testHttpFirm";
import { analyticsQueue, resetAnalyticsForTests } from "../firm/analytics";
import type { PendingNotice } from "../firm/api";
import { hostHttp, setHttpSender } from "../firm/http";
import { isMarked } from "../shared/fileStatus";
import type { FakeCall } from "../ipc/fakeHost";
import { setTransport, webkitTransport } from "../ipc/transport";
import type { Entry } from "../ipc/types";
import type { SetupConfig } from "../shared/setupStore";
import { MainShell } from "./MainShell";
import { FlowDialogs, useShellFlows, type ShellFlowState } from "./ShellFlows";
import { useToast } from "./useToast";
import { VIEW_KEY } from "./viewState";

// First renders are slow on a loaded machine; a slow start is not a fault here.
vi.setConfig({ testTimeout: 30_000 });

const config: SetupConfig = {
  folderId: "empreses",
  folderLabel: "Empreses",
  serverDeviceId: "SERVER",
  path: "/home/anna/Empreses",
  deviceName: "Portàtil",
};

function dir(name: string): Entry {
  return { name, path: `/${name}`, isDir: true, size: 0, modifiedMs: 0, incoming: false, local: { kind: "synced" } };
}

let firm: TestFirm;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-03-10T09:00:00Z"));
  localStorage.clear();
  firm = new TestFirm();
  firm.host
    .on("window_visible", true)
    .on("sync_overview", { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: config.path, folderId: "empreses", checkedAt: Date.now() })
    .on("set_window_title", null)
    .on("take_folder_link", null)
    .on("list_folder", [dir("alba"), dir("Bernat")])
    .on("st_my_id", "MYID")
    .on("archive_apply", [])
    .on("archive_disk_space", { free: 500, total: 1000 })
    .on("plugin:autostart|is_enabled", false)
    .on("plugin:app|version", "1.0.0");
  firm
    .on("GET /sync/archive-policy", { status: 200, body: { version: 1, now: new Date().toISOString(), archived: [], availability: [] } })
    .on("GET /auth/me", { status: 200, body: { role: "user" } })
    .on("GET /settings", { status: 200, body: { clientMail: { enabled: true } } })
    .on("GET /sync/waiting", { status: 200, body: { items: [] } });
});

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
  setTransport(webkitTransport);
  setHttpSender(hostHttp);
});

function showShell(view: object = { kind: "settings" }) {
  localStorage.setItem(VIEW_KEY, JSON.stringify(view));
  const onSessionExpired = vi.fn();
  const result = render(
    <MainShell
      config={config}
      firm="Gestoria Prova"
      onSessionExpired={onSessionExpired}
      onConfigChange={vi.fn()}
      onDisconnect={vi.fn(async () => undefined)}
      onReconfigure={vi.fn()}
    />,
  );
  return { ...result, onSessionExpired };
}

const rootListings = () => firm.host.callsTo("list_folder").filter((call) => call.args.path === "");
const clientButtons = () => screen.queryAllByRole("button", { name: /^(alba|Bernat|Arxiu|Nou)$/ }).map((b) => b.textContent);

describe("main shell", () => {
  it("restores the stored view, stores every navigation, and names the window after the firm", async () => {
    showShell({ kind: "settings" });
    await advance(0);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Configuració");
    expect(firm.host.callsTo("set_window_title")[0].args).toEqual({ title: "Cavendrel Sync · Gestoria Prova" });

    fireEvent.click(screen.getByRole("button", { name: "Bernat" }));
    expect(JSON.parse(localStorage.getItem(VIEW_KEY)!)).toEqual({ kind: "folder", path: "/Bernat" });
    expect(screen.getByRole("button", { name: "Bernat" }).getAttribute("aria-current")).toBe("page");
  });

  it("polls the client folders only while the window is visible, and refreshes 800 ms and 4 s after a change", async () => {
    showShell();
    await advance(0);
    expect(rootListings()).toHaveLength(1);
    await advance(30_000);
    expect(rootListings()).toHaveLength(2);

    act(() => firm.host.emit("window:visibility", false));
    act(() => firm.host.emit("sync:changed", null));
    await advance(120_000);
    expect(rootListings()).toHaveLength(2);

    act(() => firm.host.emit("window:visibility", true));
    await advance(0);
    expect(rootListings()).toHaveLength(3);

    act(() => firm.host.emit("sync:changed", null));
    await advance(500);
    act(() => firm.host.emit("sync:changed", null));
    await advance(799);
    expect(rootListings()).toHaveLength(3);
    await advance(1);
    expect(rootListings()).toHaveLength(4);
    await advance(3_199);
    expect(rootListings()).toHaveLength(4);
    await advance(1);
    expect(rootListings()).toHaveLength(5);
  });

  it("retries a failed client listing every 2 s, and never lets an older answer replace a newer one", async () => {
    firm.host.fail("list_folder", "syncthing unreachable");
    showShell();
    await advance(0);
    await advance(2_000);
    expect(rootListings()).toHaveLength(2);
    expect(clientButtons()).toEqual([]);

    firm.host.hold("list_folder");
    await advance(2_000);
    act(() => firm.host.emit("sync:changed", null));
    await advance(800);
    const [older, newer] = rootListings().slice(-2) as FakeCall[];
    await act(async () => newer.resolve([dir("Nou")]));
    await act(async () => older.resolve([dir("alba")]));
    expect(clientButtons()).toEqual(["Nou"]);
  });

  it.each<[string, Partial<PendingNotice>, number]>([
    ["a batch due in 5 s polls every 2 s", {}, 5],
    ["a held batch due in 5 s does not speed polling up", { pausedUntil: "2025-03-10T10:00:00Z" }, 0],
  ])("%s", async (_name, patch, expected) => {
    const batch: PendingNotice = {
      workspaceId: "w1",
      files: [{ fileId: "f1", path: "/alba/a.pdf" }],
      dueAt: new Date(Date.now() + 5_000).toISOString(),
      startedAt: new Date().toISOString(),
      ...patch,
    };
    firm.on("GET /sync/waiting", { status: 200, body: { items: [batch] } });
    showShell();
    await advance(0);
    const before = firm.to("GET /sync/waiting").length;
    await advance(10_000);
    expect(firm.to("GET /sync/waiting").length - before).toBe(expected);
  });

  it("quickens its polling when the same batch, answered again, comes within 15 s of its sending", async () => {
    const batch: PendingNotice = {
      workspaceId: "w1",
      files: [{ fileId: "f1", path: "/alba/a.pdf" }],
      dueAt: new Date(Date.now() + 50_000).toISOString(),
      startedAt: new Date().toISOString(),
    };
    firm.on("GET /sync/waiting", { status: 200, body: { items: [batch] } });
    showShell();
    await advance(0);
    // Asked at 0, 20 and 40 s; the answer at 40 s finds it due in 10 s, and
    // the new pace starts with a call at once.
    await advance(40_000);
    expect(firm.to("GET /sync/waiting")).toHaveLength(4);
    const before = firm.to("GET /sync/waiting").length;
    await advance(10_000);
    expect(firm.to("GET /sync/waiting").length - before).toBe(5);
  });

  it("gives files that left the pending list the short mark", async () => {
    const batch = (ids: string[]): PendingNotice => ({
      workspaceId: "w1",
      files: ids.map((fileId) => ({ fileId, path: `/alba/${fileId}` })),
      dueAt: "2025-03-10T12:00:00Z",
      startedAt: "2025-03-10T08:00:00Z",
    });
    firm.on("GET /sync/waiting", { status: 200, body: { items: [batch(["kept", "gone"])] } });
    showShell();
    await advance(0);
    expect(isMarked("gone")).toBe(false);
    firm.on("GET /sync/waiting", { status: 200, body: { items: [batch(["kept"])] } });
    await advance(20_000);
    expect(isMarked("gone")).toBe(true);
    expect(isMarked("kept")).toBe(false);
    await advance(2_600);
    expect(isMarked("gone")).toBe(false);
  });

  it("shows the update banner across views and the low-space banner under 10 % free", async () => {
    firm.host.on("archive_disk_space", { free: 9 * 1024 ** 3, total: 100 * 1024 ** 3 });
    showShell();
    await advance(0);
    await advance(0);
    expect(screen.getByText("Queda poc espai en aquest ordinador: 9 GB lliures.")).toBeTruthy();
    expect(screen.queryByText("Hi ha una versió nova")).toBeNull();
    act(() => firm.host.emit("update:ready", null));
    expect(screen.getByText("Hi ha una versió nova")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Activitat" }));
    expect(screen.getByText("Hi ha una versió nova")).toBeTruthy();
    firm.host.on("update_now", null);
    fireEvent.click(screen.getByRole("button", { name: "Reinicia ara" }));
    await advance(0);
    expect(firm.host.callsTo("update_now")).toHaveLength(1);
  });

  it("opens an archived folder from a folder link, waiting for the policy, and drops an unknown id", async () => {
    firm.on("GET /sync/archive-policy", "hold" as never);
    firm.host.on("take_folder_link", "fid-arxiu");
    showShell();
    await advance(0);
    expect(JSON.parse(localStorage.getItem(VIEW_KEY)!)).toEqual({ kind: "settings" });
    const policy = { version: 1, now: new Date().toISOString(), archived: [{ path: "/Arxiu", folderId: "fid-arxiu", sizeBytes: 10 }], availability: [] };
    await act(async () => firm.to("GET /sync/archive-policy")[0].answer(200, policy));
    await advance(0);
    expect(JSON.parse(localStorage.getItem(VIEW_KEY)!)).toEqual({ kind: "folder", path: "/Arxiu" });

    fireEvent.click(screen.getByRole("button", { name: "Configuració" }));
    firm.host.on("take_folder_link", "fid-unknown");
    act(() => firm.host.emit("open:folder", null));
    await advance(0);
    expect(JSON.parse(localStorage.getItem(VIEW_KEY)!)).toEqual({ kind: "settings" });
  });
});

describe("main shell, background failures", () => {
  it("ends the session when a poll finds it expired", async () => {
    firm.on("GET /sync/waiting", { status: 401, body: { message: "expired" } });
    const { onSessionExpired } = showShell();
    await advance(0);
    await advance(0);
    expect(onSessionExpired).toHaveBeenCalled();
  });

  it("logs a refused window title", async () => {
    firm.host.fail("set_window_title", "no window").on("ui_log", null);
    showShell();
    await advance(0);
    expect(firm.host.callsTo("ui_log").map((call) => call.args)).toContainEqual({
      level: "warn",
      message: "could not set the window title: no window",
    });
  });

  it("reports the screen shown and the kinds of new problems", async () => {
    resetAnalyticsForTests();
    firm.host.on("list_problems", [{ name: "a.", path: "/a.", isDir: false, reason: "trailingDot" }]);
    showShell({ kind: "settings" });
    await advance(0);
    expect(firm.host.callsTo("list_problems")).toHaveLength(0);
    act(() =>
      firm.host.emit("sync:overview", {
        state: "problems", toDownload: 0, toUpload: 0, problems: 1, currentFile: null,
        folderPath: config.path, folderId: "empreses", checkedAt: Date.now(),
      }),
    );
    await advance(0);
    expect(firm.host.callsTo("list_problems")).toHaveLength(1);
    const events = analyticsQueue().map((event) => [event.name, event.screen, event.props?.kind ?? null]);
    expect(events).toContainEqual(["screen_viewed", "settings", null]);
    expect(events).toContainEqual(["sync_problem", "settings", "trailing_dot"]);
  });
});

describe("a part that cannot be drawn", () => {
  const errorLogs = () =>
    firm.host.callsTo("ui_log").filter((call) => call.args.level === "error").map((call) => String(call.args.message));

  it("a view shows a short error in its place; the sidebar takes the user on, and the view is drawn again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    firm.host.on("list_problems", [null]).on("ui_log", null);
    showShell({ kind: "problems" });
    await advance(0);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("No s'ha pogut completar l'operació. Torna-ho a provar.");
    expect(errorLogs()).toEqual([expect.stringMatching(/^shell: the view problems could not be drawn: Cannot read properties of null .*\(at \w+/)]);

    fireEvent.click(screen.getByRole("button", { name: "Configuració" }));
    await advance(0);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Configuració");
  });

  it("the sidebar shows a short error with a way to the settings; the view beside it goes on", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    firm.host.on("list_folder", [null]).on("ui_log", null);
    showShell({ kind: "recents" });
    await advance(0);
    const alert = screen.getByRole("alert");
    // Drawn again (and logged again) when the archive policy arrives.
    expect(errorLogs()).not.toEqual([]);
    for (const line of errorLogs()) expect(line).toMatch(/^shell: the sidebar could not be drawn: Cannot read properties of null/);
    fireEvent.click(within(alert).getByRole("button", { name: "Configuració" }));
    await advance(0);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Configuració");

    // A good listing and a retry bring the sidebar back.
    firm.host.on("list_folder", [dir("alba")]);
    await advance(30_000);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(clientButtons()).toEqual(["alba"]);
  });
});

describe("toast", () => {
  it("shows one text at a time, each for a full 5 s from when it was set", () => {
    const { result } = renderHook(() => useToast());
    act(() => result.current[1]("primer"));
    act(() => void vi.advanceTimersByTime(3_000));
    act(() => result.current[1]("segon"));
    expect(result.current[0]).toBe("segon");
    act(() => void vi.advanceTimersByTime(4_999));
    expect(result.current[0]).toBe("segon");
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current[0]).toBeNull();
  });
});

describe("flows run for the views", () => {
  let flows: ShellFlowState;
  const reloadWaiting = vi.fn();
  const onSessionExpired = vi.fn();

  function Harness() {
    const [toast, showToast] = useToast();
    flows = useShellFlows({ onSessionExpired, showToast, reloadWaiting });
    return (
      <>
        <FlowDialogs flows={flows} rootLabel="Empreses" />
        <output data-testid="toast">{toast ?? ""}</output>
      </>
    );
  }
  const toast = () => screen.getByTestId("toast").textContent;

  beforeEach(() => {
    reloadWaiting.mockClear();
    onSessionExpired.mockClear();
    render(<Harness />);
  });

  it.each<[string, string[], number | string, string, boolean]>([
    ["one file", ["/Client/2024/factura.pdf"], 1, "Vols eliminar «factura.pdf»?", true],
    ["several files", ["/a.pdf", "/b.pdf", "/c.pdf"], 3, "Vols eliminar 3 fitxers?", true],
  ])("deletes %s after confirmation", async (_name, paths, count, title) => {
    firm.host.on("delete_synced_files", count);
    const done = vi.fn();
    act(() => flows.handlers.onDelete({ paths }, done));
    expect(screen.getByRole("dialog").textContent).toContain(title);
    fireEvent.click(screen.getByRole("button", { name: "Elimina" }));
    await advance(0);
    expect(firm.host.callsTo("delete_synced_files")[0].args).toEqual({ paths });
    expect(toast()).toBe(count === 1 ? "Fitxer eliminat." : "3 fitxers eliminats.");
    expect(done).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused delete shows the back end's text and still closes and refreshes", async () => {
    firm.host.fail("delete_synced_files", "Fora de la carpeta sincronitzada");
    const done = vi.fn();
    act(() => flows.handlers.onDelete({ paths: ["/a.pdf"] }, done));
    fireEvent.click(screen.getByRole("button", { name: "Elimina" }));
    await advance(0);
    expect(toast()).toBe("Fora de la carpeta sincronitzada");
    expect(done).toHaveBeenCalled();
  });

  it("tells the firm server of the moves before carrying them out", async () => {
    const order: string[] = [];
    const plan = [{ from: "/A/x.pdf", to: "/B/x.pdf" }, { from: "/A/y.pdf", to: "/B/y.pdf" }];
    firm.host
      .on("list_folder", [])
      .on("plan_moves", () => (order.push("plan"), plan))
      .on("execute_moves", () => (order.push("execute"), 2));
    firm.on("POST /sync/moves", (request) => (order.push(`announce ${JSON.stringify(request.body)}`), { status: 200, body: {} }));
    const done = vi.fn();
    act(() => flows.handlers.onMove({ paths: ["/A/x.pdf", "/A/y.pdf"] }, done));
    await act(async () => flows.runMove("/B"));
    expect(firm.host.callsTo("plan_moves")[0].args).toEqual({ paths: ["/A/x.pdf", "/A/y.pdf"], into: "/B" });
    expect(order).toEqual(["plan", `announce ${JSON.stringify({ moves: plan })}`, "execute"]);
    expect(firm.host.callsTo("execute_moves")[0].args).toEqual({ plan });
    expect(toast()).toBe("2 fitxers moguts.");
    expect(done).toHaveBeenCalled();
    expect(flows.movePaths).toBeNull();
  });

  it.each<[string, unknown[] | "refused", "drop" | { status: number; body: unknown }, string, boolean]>([
    ["files already there: no server call", [], { status: 500, body: { message: "no" } }, "Ja són en aquesta carpeta.", true],
    ["a firm server that refuses: nothing moves, the dialog stays", "refused", { status: 500, body: { message: "no" } }, "No s’han pogut moure. No s’ha canviat res.", false],
    // The host's transport failure is a text like the back end's refusals, and must not show as one.
    ["a firm server out of reach: nothing moves, the dialog stays", "refused", "drop", "No s’han pogut moure. No s’ha canviat res.", false],
  ])("move with %s", async (_name, plan, announce, text, closes) => {
    firm.host.on("list_folder", []).on("plan_moves", plan === "refused" ? [{ from: "/A/x.pdf", to: "/B/x.pdf" }] : plan).on("execute_moves", 1);
    firm.on("POST /sync/moves", () => announce);
    const done = vi.fn();
    act(() => flows.handlers.onMove({ paths: ["/A/x.pdf"] }, done));
    await act(async () => flows.runMove("/B"));
    expect(toast()).toBe(text);
    expect(firm.host.callsTo("execute_moves")).toHaveLength(0);
    expect(firm.to("POST /sync/moves")).toHaveLength(plan === "refused" ? 1 : 0);
    expect(done).toHaveBeenCalledTimes(closes ? 1 : 0);
    expect(flows.movePaths === null).toBe(closes);
    expect(flows.moving).toBe(false);
  });

  it.each<[string, { status: number; body?: unknown }, string | null]>([
    ["sent", { status: 200, body: { result: "sent" } }, "Avís enviat."],
    ["failed", { status: 200, body: { result: "failed" } }, "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts."],
    ["nothing", { status: 200, body: { result: "nothing" } }, "Ja no hi havia res pendent d’enviar."],
    ["not sent, no members", { status: 200, body: { result: "notSent", reason: "no_members" } }, "No s’ha enviat: el client no té ningú a qui avisar."],
    ["not sent, unknown reason", { status: 200, body: { result: "notSent", reason: "quota" } }, "No s’ha enviat el correu."],
    ["an unknown result", { status: 200, body: { result: "queued" } }, ""],
    ["a server error", { status: 502, body: { message: "Bad gateway" } }, "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts."],
  ])("send now: %s", async (_name, answer, text) => {
    firm.on("POST /files/notify/pending", answer);
    const done = vi.fn();
    const batch: PendingNotice = {
      workspaceId: "w9",
      files: [{ fileId: "a", path: "/x/a.pdf" }, { fileId: "b", path: "/x/b.pdf" }],
      dueAt: "2025-03-10T12:00:00Z",
      startedAt: "2025-03-10T08:00:00Z",
    };
    act(() => flows.handlers.onSendNow(batch, done));
    expect(screen.getByRole("dialog").textContent).toContain("El client rebrà ara el correu amb els 2 fitxers nous, sense esperar.");
    fireEvent.click(screen.getByRole("button", { name: "Envia ara" }));
    await advance(0);
    expect(firm.to("POST /files/notify/pending")[0].body).toEqual({ workspaceId: "w9" });
    expect(toast()).toBe(text ?? "");
    expect(done).toHaveBeenCalled();
    expect(reloadWaiting).toHaveBeenCalled();
    expect(flows.sendingWorkspace).toBeNull();
    // The long mark is released into the short one.
    expect(isMarked("a")).toBe(true);
    await advance(2_600);
    expect(isMarked("a")).toBe(false);
  });

  it("holding and taking a file out report failures and refresh the list", async () => {
    const batch: PendingNotice = { workspaceId: "w1", files: [{ fileId: "a", path: "/x/a.pdf" }], dueAt: "", startedAt: "" };
    firm.on("POST /files/notify/pending/pause", { status: 500, body: { message: "no" } });
    firm.on("POST /files/notify/pending/exclude", { status: 200, body: {} });
    act(() => flows.handlers.onPause(batch));
    await advance(0);
    expect(toast()).toBe("No s’ha pogut posar en pausa.");
    act(() => flows.handlers.onExclude(batch, "a"));
    await advance(0);
    expect(firm.to("POST /files/notify/pending/exclude")[0].body).toEqual({ workspaceId: "w1", fileIds: ["a"] });
    expect(toast()).toBe("Ja no s’enviarà aquest fitxer.");
    expect(reloadWaiting).toHaveBeenCalledTimes(2);
  });
});
