import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeHost, type FakeHost } from "../ipc/fakeHost";
import type { Entry } from "../ipc/types";
import { MoveDialog, type MoveDialogProps } from "./MoveDialog";

const dir = (path: string, incoming = false): Entry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: true,
  size: 0,
  modifiedMs: 0,
  incoming,
  local: incoming ? { kind: "downloading" } : { kind: "synced" },
});
const file = (path: string): Entry => ({ ...dir(path), isDir: false });

const TREE: Record<string, Entry[]> = {
  "/": [dir("/Client A"), dir("/Client B"), dir("/Client C", true), file("/notes.txt")],
  "/Client A": [dir("/Client A/2024"), dir("/Client A/2025"), file("/Client A/x.pdf")],
  "/Client A/2024": [file("/Client A/2024/f.pdf"), file("/Client A/2024/g.pdf")],
  "/Client B": [],
};

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost().on("list_folder", ({ path }: { path?: unknown }) => {
    if (!(String(path) in TREE)) throw "No s'ha pogut llegir la carpeta";
    return TREE[String(path)];
  });
});

function open(props: Partial<MoveDialogProps> = {}) {
  const onMove = vi.fn();
  const onClose = vi.fn();
  const all: MoveDialogProps = {
    paths: ["/Client A/2024/f.pdf", "/Client A/2024/g.pdf"],
    startAt: "/Client A/2024",
    rootLabel: "Empreses",
    busy: false,
    onClose,
    onMove,
    ...props,
  };
  const view = render(<MoveDialog {...all} />);
  return { ...view, onMove, onClose, all };
}

const moveHere = () => screen.getByRole("button", { name: "Mou aquí" });
const note = () => document.querySelector("[data-move-note]")?.textContent;
const options = () => screen.queryAllByRole("option").map((option) => option.textContent);
const go = async (name: string) => {
  fireEvent.click(screen.queryByRole("option", { name }) ?? screen.getByRole("button", { name }));
  await waitFor(() => expect(screen.queryByText("Carregant…")).toBeNull());
};

describe("MoveDialog", () => {
  it("walks the tree: own folder refused, another folder of the client allowed, another client warned, root refused", async () => {
    const { onMove } = open();
    expect(screen.getByRole("dialog").textContent).toContain("On els vols moure?");
    await waitFor(() => expect(screen.getByText("No hi ha cap carpeta aquí dins.")).toBeTruthy());
    // A folder without subfolders is no list box without options.
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(moveHere()).toHaveProperty("disabled", true);
    expect(note()).toBe("Ja són en aquesta carpeta.");

    await go("Client A");
    expect(options()).toEqual(["2024", "2025"]);
    expect(screen.getByRole("listbox").getAttribute("aria-label")).toBe("On els vols moure?");
    expect(moveHere()).toHaveProperty("disabled", false);
    expect(note()).toBe("");

    await go("Empreses");
    // Folders still arriving from the server and files are no targets.
    expect(options()).toEqual(["Client A", "Client B"]);
    expect(moveHere()).toHaveProperty("disabled", true);
    expect(note()).toBe("");

    fireEvent.click(screen.getByRole("option", { name: /Client B/ }));
    await waitFor(() => expect(screen.getByText("No hi ha cap carpeta aquí dins.")).toBeTruthy());
    expect(note()).toBe("Passaran a ser de Client B: rebrà l’avís d’aquests documents.");
    fireEvent.click(moveHere());
    expect(onMove).toHaveBeenCalledWith("/Client B");
  });

  it("a file at the root: any client folder is another client's", async () => {
    open({ paths: ["/notes.txt"], startAt: "/" });
    expect(screen.getByRole("dialog").textContent).toContain("On el vols moure?");
    await waitFor(() => expect(options()).toEqual(["Client A", "Client B"]));
    expect(note()).toBe("Ja són en aquesta carpeta.");
    await go("Client A");
    expect(note()).toBe("Passaran a ser de Client A: rebrà l’avís d’aquests documents.");
    expect(moveHere()).toHaveProperty("disabled", false);
  });

  it("files from two folders can go to either of them", async () => {
    open({ paths: ["/Client A/x.pdf", "/Client A/2024/f.pdf"], startAt: "/Client A" });
    await waitFor(() => expect(options()).toEqual(["2024", "2025"]));
    expect(moveHere()).toHaveProperty("disabled", false);
    await go("2024");
    expect(moveHere()).toHaveProperty("disabled", false);
  });

  it("a listing that fails shows the empty line and the way up stays open", async () => {
    open({ paths: ["/Gone/f.pdf"], startAt: "/Gone" });
    await waitFor(() => expect(screen.getByText("No hi ha cap carpeta aquí dins.")).toBeTruthy());
    await go("Empreses");
    expect(options()).toEqual(["Client A", "Client B"]);
  });

  it("an answer for a folder the user has left is dropped", async () => {
    host.hold("list_folder");
    open();
    fireEvent.click(screen.getByRole("button", { name: "Client A" }));
    const [first, second] = host.callsTo("list_folder");
    expect(second.args).toEqual({ path: "/Client A" });
    second.resolve(TREE["/Client A"]);
    await waitFor(() => expect(options()).toEqual(["2024", "2025"]));
    await act(async () => first.resolve([dir("/Client A/2024/Stale")]));
    expect(options()).toEqual(["2024", "2025"]);
  });

  it("while busy nothing dismisses it and the move button spins", async () => {
    const { onClose, rerender, all } = open();
    rerender(<MoveDialog {...all} busy />);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector("[data-kit=modal-backdrop]") as Element);
    const cancel = screen.getByRole("button", { name: "Cancel·la" });
    expect(cancel).toHaveProperty("disabled", true);
    fireEvent.click(cancel);
    expect(onClose).not.toHaveBeenCalled();
    expect(moveHere().getAttribute("aria-busy")).toBe("true");

    rerender(<MoveDialog {...all} busy={false} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("an equal list handed again keeps the user's place; a new opening starts again", async () => {
    const { rerender, all } = open();
    await go("Client A");
    rerender(<MoveDialog {...all} paths={[...(all.paths as string[])]} />);
    expect(document.querySelector("[data-move-path]")?.textContent).toBe("EmpresesClient A");
    rerender(<MoveDialog {...all} paths={null} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(<MoveDialog {...all} />);
    expect(document.querySelector("[data-move-path]")?.textContent).toBe("EmpresesClient A2024");
  });
});
