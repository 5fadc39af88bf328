import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeHost, type FakeHost } from "../ipc/fakeHost";
import { ProblemsView } from "./ProblemsView";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});

describe("ProblemsView", () => {
  it("shows each problem with its reason, its location and the way to its folder", async () => {
    host.on("list_problems", [
      { name: "Factura.", path: "/Client A/2024/Factura.", isDir: false, reason: "trailingDot" },
      { name: "lock", path: "/lock", isDir: false, reason: "inUse" },
      { name: "Vell", path: "/Client B/Vell", isDir: true, reason: "somethingNew" },
    ]);
    const onNavigate = vi.fn();
    render(<ProblemsView visible onNavigate={onNavigate} />);
    await waitFor(() => expect(document.querySelectorAll("[data-problem]")).toHaveLength(3));
    expect(screen.getByText("No s’han pogut copiar a aquest ordinador. La resta continua sincronitzant-se.")).toBeTruthy();

    const [deep, atRoot, folder] = [...document.querySelectorAll<HTMLElement>("[data-problem]")];
    expect(deep.textContent).toContain("Windows no admet noms acabats en punt o en espai.");
    expect(deep.textContent).toContain("Client A › 2024");
    fireEvent.click(within(deep).getByRole("button", { name: "Obre la carpeta" }));
    expect(onNavigate).toHaveBeenLastCalledWith("/Client A/2024");

    expect(atRoot.textContent).toBe("lockUn altre programa el té obert. Tanca’l i es tornarà a provar.");
    expect(within(atRoot).queryByRole("button")).toBeNull();

    expect(folder.textContent).toContain("Es tornarà a provar automàticament.");
    fireEvent.click(within(folder).getByRole("button", { name: "Obre la carpeta" }));
    expect(onNavigate).toHaveBeenLastCalledWith("/Client B");
  });

  it("a failed first load shows no problems; a failed later load keeps the list", async () => {
    host.fail("list_problems", "Syncthing no disponible");
    const { rerender } = render(<ProblemsView visible={false} onNavigate={() => undefined} />);
    expect(document.body.textContent).not.toContain("Cap problema");
    rerender(<ProblemsView visible onNavigate={() => undefined} />);
    await waitFor(() => expect(screen.getByText("Cap problema. Tot es pot sincronitzar.")).toBeTruthy());

    host.on("list_problems", [{ name: "a", path: "/A/a", isDir: false, reason: "permission" }]);
    rerender(<ProblemsView visible={false} onNavigate={() => undefined} />);
    rerender(<ProblemsView visible onNavigate={() => undefined} />);
    await waitFor(() => expect(document.querySelectorAll("[data-problem]")).toHaveLength(1));

    host.fail("list_problems", "Syncthing no disponible");
    rerender(<ProblemsView visible={false} onNavigate={() => undefined} />);
    rerender(<ProblemsView visible onNavigate={() => undefined} />);
    await waitFor(() => expect(host.callsTo("list_problems")).toHaveLength(3));
    expect(document.querySelectorAll("[data-problem]")).toHaveLength(1);
  });
});
