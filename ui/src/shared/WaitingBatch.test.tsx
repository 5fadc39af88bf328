import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Profiler } from "react";
import { installFakeHost, type FakeHost } from "../ipc/fakeHost";
import { WindowVisibleContext } from "../ipc/ipcBridge";
import type { PendingNotice } from "../firm/api";
import { WaitingBatch, type WaitingBatchProps } from "./WaitingBatch";
import { scheduledStatus } from "./fileStatus";
import { fileRows } from "../test/rows";

const NOW = new Date(2026, 11, 17, 10, 0, 0).getTime();
const iso = (ms: number) => new Date(ms).toISOString();

function batch(overrides: Partial<PendingNotice> = {}): PendingNotice {
  return {
    workspaceId: "ws-acme",
    files: [
      { fileId: "f1", path: "/Acme SL/2026/Factures/factura-12.pdf", addedAt: iso(NOW - 60_000), addedBy: "Marta" },
      { fileId: "f2", path: "/Acme SL/nomina.pdf" },
    ],
    startedAt: iso(NOW - 100_000),
    dueAt: iso(NOW + 100_000),
    ...overrides,
  };
}

function renderBatch(props: Partial<WaitingBatchProps> = {}) {
  const handlers = {
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
    onMessage: vi.fn(),
  };
  const view = render(
    <WaitingBatch batch={batch()} showClient sending={false} timeOf={(when) => `t:${when.slice(11, 16)}`} {...handlers} {...props} />,
  );
  return { ...handlers, ...view };
}

const statusLine = () => document.querySelector('[data-part="status-line"]')?.textContent;
const progress = () => screen.getByRole("progressbar", { hidden: true }).getAttribute("aria-valuenow");

let host: FakeHost;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(NOW);
  host = installFakeHost();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("WaitingBatch states", () => {
  it.each([
    {
      name: "counting down",
      props: { batch: batch({ dueAt: iso(NOW + 125_400), startedAt: iso(NOW - 125_400) }) },
      line: "S’enviarà d’aquí a 2:06",
      button: "Envia ara",
      enabled: true,
      pause: true,
      progress: "50",
      rowStatus: "S’enviarà aviat",
    },
    {
      name: "held past its due time",
      props: { batch: batch({ dueAt: iso(NOW - 5_000), pausedUntil: iso(NOW + 3_600_000) }) },
      line: `En pausa. Sortirà en prémer «Envia ara», o cap a les ${new Date(NOW - 5_000).toTimeString().slice(0, 5)}.`,
      button: "Envia ara",
      enabled: true,
      pause: false,
      progress: "0",
      rowStatus: "En pausa",
    },
    {
      name: "a hold that has run out counts down again",
      props: { batch: batch({ pausedUntil: iso(NOW - 1) }) },
      line: "S’enviarà d’aquí a 1:40",
      button: "Envia ara",
      enabled: true,
      pause: true,
      progress: "50",
      rowStatus: "S’enviarà aviat",
    },
    {
      name: "sent by the main screen before its due time",
      props: { sending: true },
      line: "S’està enviant…",
      button: "Enviant…",
      enabled: false,
      pause: false,
      progress: "100",
      rowStatus: "Enviant-se",
    },
    {
      name: "due time reached",
      props: { batch: batch({ dueAt: iso(NOW) }) },
      line: "S’està enviant…",
      button: "Enviant…",
      enabled: false,
      pause: false,
      progress: "100",
      rowStatus: "Enviant-se",
    },
    {
      name: "due in more than an hour",
      props: { batch: batch({ dueAt: iso(NOW + 2 * 3_600_000) }) },
      line: "S’enviarà cap a les 12:00",
      button: "Envia ara",
      enabled: true,
      pause: true,
      progress: "1",
      rowStatus: "S’enviarà aviat",
    },
  ])("$name", ({ props, line, button, enabled, pause, progress: share, rowStatus }) => {
    renderBatch(props);
    expect(statusLine()).toBe(line);
    const sendNow = screen.getByRole("button", { name: button });
    expect((sendNow as HTMLButtonElement).disabled).toBe(!enabled);
    expect(screen.queryByRole("button", { name: "Pausa" }) !== null).toBe(pause);
    expect(progress()).toBe(share);
    expect(screen.getByRole("row", { name: `factura-12.pdf, ${rowStatus}` })).toBeTruthy();
    // Nothing may be taken out or deleted while the e-mail is leaving.
    const going = !enabled;
    for (const row of fileRows()) fireEvent.mouseEnter(row);
    expect(screen.queryAllByRole("button", { name: "Treu de l’enviament" }).length).toBe(going ? 0 : 2);
    expect(screen.queryAllByRole("button", { name: "Elimina" }).length).toBe(going ? 0 : 2);
  });

  it("without a batch shows only that it is preparing, with the arriving files", () => {
    renderBatch({ batch: null, showClient: true, arriving: [{ path: "/Beta SA/rebut.pdf", status: scheduledStatus }] });
    expect(statusLine()).toBe("Preparant l’enviament…");
    expect(screen.getByRole("heading").textContent).toBe("Per enviar a Beta SA");
    expect(screen.queryByRole("button", { name: "Envia ara" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Pausa" })).toBeNull();
    // The client's name labels the section even though it holds a space.
    expect(screen.getByRole("rowgroup", { name: "Per enviar a Beta SA" }).getAttribute("aria-labelledby")).toBe("waiting-Beta%20SA");
  });
});

describe("WaitingBatch clock", () => {
  it("counts down every second and turns to sending when due, with no request of its own", () => {
    renderBatch({ batch: batch({ dueAt: iso(NOW + 2_000), startedAt: iso(NOW - 2_000) }) });
    expect(statusLine()).toBe("S’enviarà d’aquí a 0:02");
    act(() => vi.advanceTimersByTime(1_000));
    expect(statusLine()).toBe("S’enviarà d’aquí a 0:01");
    expect(progress()).toBe("75");
    act(() => vi.advanceTimersByTime(1_000));
    expect(statusLine()).toBe("S’està enviant…");
    expect((screen.getByRole("button", { name: "Enviant…" }) as HTMLButtonElement).disabled).toBe(true);
    expect(host.calls).toHaveLength(0);
  });

  it("draws nothing again while nothing it shows moves, and stands still while the window is hidden", () => {
    let commits = 0;
    const counted = (props: Partial<WaitingBatchProps>, visible: boolean) => (
      <WindowVisibleContext value={visible}>
        <Profiler id="batch" onRender={() => commits++}>
          <WaitingBatch batch={batch()} showClient sending={false} timeOf={(when) => when} {...handlers} {...props} />
        </Profiler>
      </WindowVisibleContext>
    );
    const handlers = { onSendNow: vi.fn(), onPause: vi.fn(), onExclude: vi.fn(), onDelete: vi.fn(), onMessage: vi.fn() };
    // Held until tomorrow, then being sent: neither follows the clock.
    const held = { batch: batch({ pausedUntil: iso(NOW + 86_400_000) }) };
    const view = render(counted(held, true));
    commits = 0;
    act(() => vi.advanceTimersByTime(10_000));
    expect(commits).toBe(0);
    view.rerender(counted({ sending: true }, true));
    commits = 0;
    act(() => vi.advanceTimersByTime(10_000));
    expect(commits).toBe(0);

    // Counting down while hidden: the clock waits, and catches up when the window is shown.
    view.rerender(counted({}, false));
    const line = statusLine();
    commits = 0;
    act(() => vi.advanceTimersByTime(10_000));
    expect(commits).toBe(0);
    expect(statusLine()).toBe(line);
    view.rerender(counted({}, true));
    expect(statusLine()).toBe("S’enviarà d’aquí a 1:10");
    act(() => vi.advanceTimersByTime(1_000));
    expect(statusLine()).toBe("S’enviarà d’aquí a 1:09");
  });
});

describe("WaitingBatch rows and actions", () => {
  it("names the client, lists the batch's files then the other arriving ones, and asks for each action", () => {
    const b = batch();
    const { onSendNow, onPause, onExclude, onDelete } = renderBatch({
      batch: b,
      arriving: [
        { path: "/Acme SL/nomina.pdf", status: scheduledStatus },
        { path: "/Acme SL/Bancs/extracte.pdf", status: { key: "downloading", tone: "progress", canNotify: false } },
      ],
    });
    expect(screen.getByRole("heading").textContent).toBe("Per enviar a Acme SL");
    expect(screen.getByRole("rowgroup", { name: "Per enviar a Acme SL" }).getAttribute("aria-labelledby")).toBe("waiting-ws-acme");

    const rows = fileRows();
    expect(rows.map((row) => row.getAttribute("aria-label"))).toEqual([
      "factura-12.pdf, S’enviarà aviat",
      "nomina.pdf, S’enviarà aviat",
      "extracte.pdf, Baixant…",
    ]);
    expect(rows.map((row) => row.id)).toEqual(["waiting-f1", "waiting-f2", "waiting-%2FAcme%20SL%2FBancs%2Fextracte.pdf"]);
    // Folders below the client's own, then who added it; the time from the batch's clock.
    expect(rows[0].textContent).toContain("2026 › Factures · Marta");
    expect(rows[0].textContent).toContain(`t:${iso(NOW - 60_000).slice(11, 16)}`);
    expect(rows[2].textContent).toContain("Bancs");
    fireEvent.mouseEnter(rows[2]);
    expect(within(rows[2]).queryByRole("button", { name: "Treu de l’enviament" })).toBeNull();

    fireEvent.mouseEnter(rows[1]);
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Treu de l’enviament" }));
    expect(onExclude).toHaveBeenCalledWith(b, "f2");
    fireEvent.click(within(rows[2]).getByRole("button", { name: "Elimina" }));
    expect(onDelete).toHaveBeenCalledWith("/Acme SL/Bancs/extracte.pdf");
    fireEvent.click(screen.getByRole("button", { name: "Pausa" }));
    expect(onPause).toHaveBeenCalledWith(b);
    fireEvent.click(screen.getByRole("button", { name: "Envia ara" }));
    expect(onSendNow).toHaveBeenCalledWith(b);
  });

  it("shows the back end's text when a file cannot be opened", async () => {
    host.fail("open_synced_file", "No s’ha trobat el fitxer.");
    const { onMessage } = renderBatch({ showClient: false });
    expect(screen.getByRole("heading").textContent).toBe("Per enviar al client");
    fireEvent.doubleClick(fileRows()[0]);
    await vi.waitFor(() => expect(onMessage).toHaveBeenCalledWith("No s’ha trobat el fitxer."));
    expect(host.callsTo("open_synced_file")[0].args).toEqual({ path: "/Acme SL/2026/Factures/factura-12.pdf" });
  });
});
