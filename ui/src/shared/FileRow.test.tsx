import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { FileRow } from "./FileRow";

const scheduled = { key: "scheduled", tone: "info", canNotify: false } as const;

describe("FileRow", () => {
  it("shows a hostile name as plain text and labels the row with its status word", () => {
    const name = '<img src=x onerror="window.__pwned=1">.pdf';
    render(<FileRow name={name} status={scheduled} />);
    const row = screen.getByRole("row");
    expect(row.getAttribute("aria-label")).toBe(`${name}, S’enviarà aviat`);
    expect(row.querySelector("img")).toBeNull();
    expect(screen.getByText(name).textContent).toBe(name);
  });

  it("a synced file has no badge but still says so; a pulsing badge is offset into the shared phase", () => {
    const { rerender } = render(<FileRow name="a.pdf" status={{ key: "synced", tone: "neutral", canNotify: false }} />);
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByRole("row").getAttribute("aria-label")).toBe("a.pdf, Al dia");
    rerender(<FileRow name="a.pdf" status={scheduled} />);
    const badge = screen.getByRole("img", { name: "S’enviarà aviat" });
    expect(badge.style.animationDelay).toMatch(/^-\d+ms$/);
  });

  it.each([
    ["a file", { inert: false, isDir: false }, ["Obre", "Mostra a la carpeta", "Treu de l’enviament", "Elimina"], true],
    ["a folder", { inert: false, isDir: true }, ["Mostra a la carpeta", "Treu de l’enviament", "Elimina"], true],
    ["an inert item", { inert: true, isDir: false }, ["Treu de l’enviament"], false],
  ])("%s offers its actions under the pointer, and opening only when it can", (_name, flags, labels, opens) => {
    const onOpen = vi.fn();
    const onSelect = vi.fn();
    render(
      <FileRow
        name="f.pdf"
        {...flags}
        onOpen={onOpen}
        onSelect={onSelect}
        onReveal={() => undefined}
        onExclude={() => undefined}
        onDelete={() => undefined}
      />,
    );
    const row = screen.getByRole("row");
    const actions = () => [...row.querySelectorAll("[data-row-actions] button")].map((b) => b.getAttribute("aria-label"));
    expect(actions()).toEqual([]);
    fireEvent.mouseEnter(row);
    expect(actions()).toEqual(labels);
    fireEvent.mouseLeave(row);
    expect(actions()).toEqual([]);
    fireEvent.doubleClick(row);
    fireEvent.keyDown(row, { key: "Enter" });
    expect(onOpen).toHaveBeenCalledTimes(opens ? 2 : 0);
  });

  it("an action's click does not reach the row", () => {
    const onSelect = vi.fn();
    const onDelete = vi.fn();
    const onNotify = vi.fn();
    render(<FileRow name="f.pdf" onSelect={onSelect} onDelete={onDelete} onNotify={onNotify} />);
    fireEvent.mouseEnter(screen.getByRole("row"));
    fireEvent.click(screen.getByRole("button", { name: "Elimina" }));
    fireEvent.click(screen.getByRole("button", { name: /Avisa el client/ }));
    expect(onDelete).toHaveBeenCalledTimes(1);
    expect(onNotify).toHaveBeenCalledTimes(1);
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("row"));
    expect(onSelect).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Report.PDF", "document"],
    ["photos.jpeg.zip", "archive"],
    ["Model 303.xlsx", "table"],
    ["README", "other"],
  ])("%s gets the %s icon", (name, kind) => {
    const { container } = render(<FileRow name={name} />);
    expect(container.querySelector("[data-file-type]")?.getAttribute("data-file-type")).toBe(kind);
  });
});
