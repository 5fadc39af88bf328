import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../ipc/fakeHost";
import { setTransport, webkitTransport } from "../ipc/transport";
import type { Entry, LocalState, Overview } from "../ipc/types";
import { SHOW_ARCHIVED_KEY } from "./clientList";
import { Sidebar, type SidebarProps } from "./Sidebar";
import type { ViewState } from "./viewState";

// First renders are slow on a loaded machine; a slow start is not a fault here.
vi.setConfig({ testTimeout: 30_000 });

function dir(name: string, local: LocalState = { kind: "synced" }): Entry {
  return { name, path: `/${name}`, isDir: true, size: 0, modifiedMs: 0, incoming: false, local };
}

const overview = (patch: Partial<Overview>): Overview => ({
  state: "upToDate",
  toDownload: 0,
  toUpload: 0,
  problems: 0,
  currentFile: null,
  folderPath: "/home/u/EMPRESES",
  folderId: "f1",
  checkedAt: Date.now(),
  ...patch,
});

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost().install();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
  setTransport(webkitTransport);
});

function show(props: Partial<SidebarProps> = {}) {
  const onNavigate = vi.fn<(view: ViewState) => void>();
  const all: SidebarProps = {
    view: { kind: "recents" },
    onNavigate,
    overview: null,
    clients: [dir("alex"), dir("Bernat", { kind: "downloading" }), dir("Cal Pep", { kind: "conflict" })],
    policy: null,
    ...props,
  };
  const result = render(<Sidebar {...all} />);
  return { ...result, onNavigate, rerenderWith: (more: Partial<SidebarProps>) => result.rerender(<Sidebar {...all} {...more} />) };
}

const listed = () =>
  within(screen.getByTestId("client-list"))
    .queryAllByRole("button")
    .map((button) => button.textContent);

describe("sidebar", () => {
  it("filters the client list ignoring case and accents, and navigates to a client", () => {
    const { onNavigate } = show();
    expect(listed()).toEqual(["alex", "Bernat", "Cal Pep"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Cerca un client" }), { target: { value: "ÀLEX" } });
    expect(listed()).toEqual(["alex"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(listed()).toEqual([]);
    expect(screen.getByText("Cap client coincideix.")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: " al " } });
    fireEvent.click(screen.getByRole("button", { name: "alex" }));
    expect(onNavigate).toHaveBeenCalledWith({ kind: "folder", path: "/alex" });
  });

  it("marks the client of a deep folder view as the current page, and state marks from the listing", () => {
    show({ view: { kind: "folder", path: "/Bernat/2024/Q1" } });
    expect(screen.getByRole("button", { name: /Bernat/ }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: /alex/ }).getAttribute("aria-current")).toBeNull();
    expect(within(screen.getByRole("button", { name: /Bernat/ })).getByRole("img", { name: "Sincronitzant" })).toBeTruthy();
    expect(within(screen.getByRole("button", { name: /Cal Pep/ })).getByRole("img", { name: "No s’ha pogut sincronitzar" })).toBeTruthy();
  });

  it("shows archived client folders only when asked, and keeps the choice", () => {
    const policy = { archived: [{ path: "/Arxiu" }, { path: "/alex" }] };
    const first = show({ policy });
    expect(listed()).toEqual(["Bernat", "Cal Pep"]);
    fireEvent.click(screen.getByRole("button", { name: "Mostra les arxivades" }));
    expect(localStorage.getItem(SHOW_ARCHIVED_KEY)).toBe("1");
    expect(listed()).toEqual(["alex", "Arxiu", "Bernat", "Cal Pep"]);
    expect(within(screen.getByRole("button", { name: /Arxiu/ })).getByRole("img", { name: "Arxivada" })).toBeTruthy();
    first.unmount();

    show({ policy });
    expect(screen.getByRole("button", { name: "Amaga les arxivades" }).getAttribute("aria-pressed")).toBe("true");
    expect(listed()).toHaveLength(4);
  });

  it("offers no archived switch when only subfolders are archived", () => {
    show({ policy: { archived: [{ path: "/alex/2019" }] } });
    expect(screen.queryByRole("button", { name: "Mostra les arxivades" })).toBeNull();
    expect(listed()).toEqual(["alex", "Bernat", "Cal Pep"]);
  });
});

describe("status card", () => {
  it("tells how long ago the engine checked, moving with its clock", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2025-03-10T09:00:00Z"));
    const checkedAt = Date.now() - 40_000;
    show({ overview: overview({ checkedAt }) });
    expect(screen.getByTestId("status-hint").textContent).toBe("Comprovat ara mateix");
    act(() => void vi.advanceTimersByTime(19_000)); // 59 s: no tick yet, and the text would still hold
    expect(screen.getByTestId("status-hint").textContent).toBe("Comprovat ara mateix");
    act(() => void vi.advanceTimersByTime(11_000)); // the 30 s tick, at 70 s
    expect(screen.getByTestId("status-hint").textContent).toBe("Comprovat fa 1 min");
  });

  it("pauses through the back end, disabled while the call runs, and links to the problems", async () => {
    host.hold("sync_toggle_pause");
    const { onNavigate, rerenderWith } = show({ overview: overview({ state: "problems", problems: 2 }) });
    const pause = screen.getByRole("button", { name: "Posa en pausa" });
    fireEvent.click(pause);
    await act(async () => undefined);
    expect(host.callsTo("sync_toggle_pause")).toHaveLength(1);
    expect(pause).toHaveProperty("disabled", true);
    host.on("ui_log", null);
    await act(async () => host.callsTo("sync_toggle_pause")[0].reject("syncthing unreachable"));
    expect(host.callsTo("ui_log").map((call) => call.args.message)).toEqual(["unhandled: syncthing unreachable"]);
    expect(pause).toHaveProperty("disabled", false);

    fireEvent.click(screen.getByRole("button", { name: "Mostra’ls" }));
    expect(onNavigate).toHaveBeenCalledWith({ kind: "problems" });

    rerenderWith({ overview: overview({ state: "syncing", toUpload: 3, currentFile: "Client A/2024/factura-0042.pdf" }) });
    expect(screen.getByTitle("Client A/2024/factura-0042.pdf").textContent).toBe("Client A/2024/factura-0042.pdf");
    expect(screen.getByTestId("status-hint").textContent).toBe("Falten 3 fitxers");
    rerenderWith({ overview: overview({ state: "upToDate", currentFile: "Client A/2024/factura-0042.pdf" }) });
    expect(screen.queryByTitle("Client A/2024/factura-0042.pdf")).toBeNull();

    rerenderWith({ overview: overview({ state: "paused" }) });
    expect(screen.getByRole("button", { name: "Reprèn" })).toBeTruthy();
    rerenderWith({ overview: null });
    expect(screen.getByTestId("status-word").textContent).toBe("Iniciant…");
    expect(screen.queryByRole("button", { name: /Posa en pausa|Reprèn/ })).toBeNull();
  });
});
