import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionExpiredError } from "../firm/client";
import { installFakeHost, type FakeHost } from "../ipc/fakeHost";
import { TextCatalog } from "../text/catalog";
import { ArchiveBar } from "../shared/ArchiveBar";
import { ArchiveController, type ArchiveDependencies, type ArchivePolicy } from "./ArchiveController";
import { archivedRowId, ArchivedFolderView } from "./ArchivedFolderView";
import { Breadcrumb } from "../shared/Breadcrumb";
import type { ArchivedChildren } from "./records";

const children = vi.hoisted(() => ({ fetch: vi.fn() }));

vi.mock("./firmCalls", async (importOriginal) => {
  const original = await importOriginal<typeof import("./firmCalls")>();
  return { ...original, getArchivedChildren: children.fetch };
});

const GiB = 1024 ** 3;
const text = TextCatalog.archive;
const ROOT = { path: "/Clients/Acme", folderId: "acme", sizeBytes: 3 * GiB };

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost();
  children.fetch.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("Breadcrumb", () => {
  it("shows only the root label as the current page at the root", () => {
    const navigate = vi.fn();
    render(<Breadcrumb path="/" rootLabel="Gestoria" onNavigate={navigate} />);
    const nav = screen.getByRole("navigation", { name: "Gestoria" });
    expect(within(nav).queryAllByRole("button")).toHaveLength(0);
    expect(nav.querySelector('[aria-current="page"]')?.textContent).toBe("Gestoria");
  });

  it("gives a way up for every segment but the last", () => {
    const navigate = vi.fn();
    render(
      <Breadcrumb path="/Clients/Acme/2024" rootLabel="Gestoria" onNavigate={navigate}>
        <span>3 elements</span>
      </Breadcrumb>,
    );
    const nav = screen.getByRole("navigation", { name: "2024" });
    const buttons = within(nav).getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Gestoria", "Clients", "Acme"]);
    for (const button of buttons) fireEvent.click(button);
    expect(navigate.mock.calls).toEqual([["/"], ["/Clients"], ["/Clients/Acme"]]);
    expect(nav.querySelector('[aria-current="page"]')?.textContent).toBe("2024");
    expect(nav.lastElementChild?.textContent).toBe("3 elements");
  });
});

describe("ArchiveBar", () => {
  const actions = () => ({ onMakeAvailable: vi.fn(), onPutBack: vi.fn(), onUnarchive: vi.fn() });

  it.each([
    [false, [text.makeAvailable]],
    [true, [text.unarchive, text.makeAvailable]],
  ])("with isAdmin %s offers %j", (isAdmin, labels) => {
    render(<ArchiveBar availability={null} isAdmin={isAdmin} busy={false} {...actions()} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(labels);
    expect(screen.getByText(text.barArchived)).toBeTruthy();
  });

  it("offers the periods in order, stays choosing after a pick, and cancels", () => {
    const handlers = actions();
    render(<ArchiveBar availability={null} isAdmin busy={false} {...handlers} />);
    fireEvent.click(screen.getByRole("button", { name: text.makeAvailable }));
    const group = screen.getByRole("group", { name: text.makeAvailable });
    expect(within(group).getAllByRole("button").map((b) => b.textContent)).toEqual(["1 dia", "1 setmana", "1 mes", "Sempre"]);
    expect(screen.queryByRole("button", { name: text.unarchive })).toBeNull();
    fireEvent.click(within(group).getByRole("button", { name: "1 mes" }));
    expect(handlers.onMakeAvailable).toHaveBeenCalledWith("month");
    expect(screen.getByRole("group", { name: text.makeAvailable })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: TextCatalog.common.cancel }));
    expect(screen.queryByRole("group")).toBeNull();
  });

  it("disables every period while busy", () => {
    const { rerender } = render(<ArchiveBar availability={null} isAdmin={false} busy={false} {...actions()} />);
    fireEvent.click(screen.getByRole("button", { name: text.makeAvailable }));
    rerender(<ArchiveBar availability={null} isAdmin={false} busy {...actions()} />);
    for (const button of screen.getAllByRole("button")) expect((button as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["2027-03-03T12:00:00.000Z", "Disponible fins al 03/03"],
    [null, "Disponible sempre"],
  ])("available until %s reads %s and puts back", (until, shown) => {
    const handlers = actions();
    render(<ArchiveBar availability={{ folderId: "f", until, expired: false }} isAdmin busy={false} {...handlers} />);
    expect(screen.getByText(shown)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: text.putBack }));
    expect(handlers.onPutBack).toHaveBeenCalledTimes(1);
  });
});

/** A real controller over scripted server answers; the back end is the fake host. */
function controllerFor(options: { role?: string; policy?: ArchivePolicy; free?: number } = {}) {
  host.on("st_my_id", "DEVICE-9");
  host.on("archive_apply", (args: Record<string, unknown>) =>
    (args.targets as { path: string }[]).map((t) => ({ path: t.path, freed: true })),
  );
  host.on("archive_disk_space", { free: options.free ?? 100 * GiB, total: 500 * GiB });
  const server = {
    getArchivePolicy: vi.fn(async () => options.policy ?? { version: 1, now: "2027-01-31T10:00:00.000Z", archived: [ROOT], availability: [] }),
    requestAvailability: vi.fn(async () => undefined),
    releaseAvailability: vi.fn(async () => undefined),
    setFolderArchived: vi.fn(async () => undefined),
    getUserRole: vi.fn(async () => options.role ?? "member"),
  };
  const deps: Partial<ArchiveDependencies> = { server, storage: null };
  const controller = new ArchiveController(() => undefined, deps);
  return { controller, server };
}

function renderView(controller: ArchiveController, path = ROOT.path) {
  const props = {
    path,
    root: ROOT,
    rootLabel: "Gestoria",
    archive: controller,
    onNavigate: vi.fn(),
    onMessage: vi.fn(),
    onSessionExpired: vi.fn(),
  };
  const view = render(<ArchivedFolderView {...props} />);
  return { ...props, view, rerender: (next: Partial<typeof props>) => view.rerender(<ArchivedFolderView {...props} {...next} />) };
}

const LISTING: ArchivedChildren = {
  folders: [{ name: "2019", folderId: "acme-2019", sizeBytes: 2048 }],
  files: [{ fileId: "file-1", name: "balanc.pdf", size: 1536, contentModifiedAt: "2019-05-04T10:00:00.000Z" }],
};

describe("ArchivedFolderView", () => {
  it("asks for nothing before the device id is known, then lists the server's folder", async () => {
    children.fetch.mockResolvedValue(LISTING);
    const { controller } = controllerFor();
    const props = renderView(controller);
    expect(children.fetch).not.toHaveBeenCalled();
    expect(screen.getByText(text.barArchived)).toBeTruthy();

    await act(() => controller.run());
    expect(children.fetch).toHaveBeenCalledWith("acme", "DEVICE-9");
    expect(await screen.findByText("balanc.pdf")).toBeTruthy();
    expect(screen.getByText("2 elements")).toBeTruthy();

    // Files are inert; a subfolder opens in the same view and is then known.
    fireEvent.doubleClick(document.getElementById("archived-file-1")!);
    expect(props.onNavigate).not.toHaveBeenCalled();
    fireEvent.doubleClick(document.getElementById("archived-acme-2019")!);
    expect(props.onNavigate).toHaveBeenCalledWith("/Clients/Acme/2019");

    children.fetch.mockResolvedValue({ folders: [], files: [] });
    props.rerender({ path: "/Clients/Acme/2019" });
    expect(await screen.findByText(text.empty)).toBeTruthy();
    expect(children.fetch).toHaveBeenLastCalledWith("acme-2019", "DEVICE-9");
    expect(screen.getByText("0 elements")).toBeTruthy();
    expect(props.onNavigate).toHaveBeenCalledTimes(1);
  });

  it("goes back to the archived root for a deeper path this page has not listed", async () => {
    const { controller } = controllerFor();
    const props = renderView(controller, "/Clients/Acme/never/seen");
    expect(props.onNavigate).toHaveBeenCalledWith("/Clients/Acme");
    await act(() => controller.run());
    expect(children.fetch).not.toHaveBeenCalled();
  });

  it("shows a failed listing with a retry, and leaves on a session expiry", async () => {
    children.fetch.mockRejectedValueOnce(new Error("boom")).mockResolvedValueOnce(LISTING);
    const { controller } = controllerFor();
    await controller.run();
    const props = renderView(controller);
    fireEvent.click(await screen.findByRole("button", { name: TextCatalog.common.retry }));
    expect(await screen.findByText("balanc.pdf")).toBeTruthy();
    expect(host.callsTo("ui_log").map((c) => c.args.message)).toContain("archive: children: Error: boom");

    children.fetch.mockRejectedValueOnce(new SessionExpiredError());
    props.view.unmount();
    const again = renderView(controller);
    await vi.waitFor(() => expect(again.onSessionExpired).toHaveBeenCalledTimes(1));
  });

  it.each([
    [4 * GiB, text.noSpace.replace("{need}", "8 GB").replace("{free}", "4 GB"), false],
    [9 * GiB, text.downloading, true],
  ])("make available with %d bytes free says %s", async (free, message, requested) => {
    children.fetch.mockResolvedValue(LISTING);
    const { controller, server } = controllerFor({ free });
    await controller.run();
    const props = renderView(controller);
    fireEvent.click(screen.getByRole("button", { name: text.makeAvailable }));
    fireEvent.click(screen.getByRole("button", { name: "1 dia" }));
    await vi.waitFor(() => expect(props.onMessage).toHaveBeenCalledWith(message));
    expect(server.requestAvailability.mock.calls.length > 0).toBe(requested);
  });

  it("un-archives after confirmation, for administrators only", async () => {
    children.fetch.mockResolvedValue(LISTING);
    const { controller, server } = controllerFor({ role: "admin" });
    controller.start();
    await act(() => controller.run());
    const props = renderView(controller);
    fireEvent.click(await screen.findByRole("button", { name: text.unarchive }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Desarxivar «Acme»?")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: text.unarchive }));
    await vi.waitFor(() => expect(props.onMessage).toHaveBeenCalledWith(text.downloading));
    expect(server.setFolderArchived).toHaveBeenCalledWith("acme", false);
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    server.setFolderArchived.mockRejectedValueOnce(new Error("refused"));
    fireEvent.click(screen.getByRole("button", { name: text.unarchive }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: text.unarchive }));
    await vi.waitFor(() => expect(props.onMessage).toHaveBeenLastCalledWith(text.failed));
    controller.stop();
  });
});

describe("archivedRowId", () => {
  it.each([
    { key: "fold-acme-2019", id: "archived-fold-acme-2019" },
    { key: "a b/c", id: "archived-a%20b%2Fc" },
    // A record without its id gets no element id, rather than one that every such row shares.
    { key: undefined, id: undefined },
    { key: "", id: undefined },
    { key: 42, id: undefined },
  ])("$key gives $id", ({ key, id }) => {
    expect(archivedRowId(key)).toBe(id);
  });
});
