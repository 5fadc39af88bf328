// The main screen at idle: the back end sends an overview after every check
// (at least every 15 s, each with a new check time) and the polls answer
// what is already shown. None of it may draw the screen again.
import { act, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TestFirm } from "../firm/testHttpFirm";
import { hostHttp, setHttpSender } from "../firm/http";
import { setTransport, subscriberCount, webkitTransport } from "../ipc/transport";
import type { Entry, Overview } from "../ipc/types";
import type { SetupConfig } from "../shared/setupStore";
import { MainShell } from "./MainShell";
import { VIEW_KEY } from "./viewState";

vi.setConfig({ testTimeout: 60_000 });

const config: SetupConfig = {
  folderId: "empreses",
  folderLabel: "Empreses",
  serverDeviceId: "SERVER",
  path: "/home/anna/Empreses",
  deviceName: "Portàtil",
};
const START = new Date("2025-03-10T09:00:00Z").getTime();

const dir = (name: string): Entry => ({ name, path: `/${name}`, isDir: true, size: 0, modifiedMs: 0, incoming: false, local: { kind: "synced" } });
const file = (name: string): Entry => ({ name, path: `/alba/${name}`, isDir: false, size: 10, modifiedMs: START - 86_400_000, incoming: false, local: { kind: "synced" } });

function overview(changes: Partial<Overview> = {}): Overview {
  return { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: config.path, folderId: "empreses", checkedAt: Date.now(), ...changes };
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let firm: TestFirm;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
  setUpFirm();
});

/** A firm server and a host that answer the main screen, with a session valid for an hour from now. */
function setUpFirm() {
  localStorage.clear();
  firm = new TestFirm();
  firm.host
    .on("window_visible", true)
    .on("sync_overview", () => overview())
    .on("set_window_title", null)
    .on("take_folder_link", null)
    .on("list_folder", (args: { path: string }) => (args.path === "" ? [dir("alba"), dir("Bernat")] : [file("a.pdf"), file("b.pdf")]))
    .on("list_problems", [{ name: "x.", path: "/alba/x.", isDir: false, reason: "trailingDot" }])
    .on("st_my_id", "MYID")
    .on("archive_apply", [])
    .on("archive_disk_space", { free: 500, total: 1000 })
    .on("plugin:autostart|is_enabled", false)
    .on("plugin:app|version", "1.0.0")
    .on("st_get_ignores", []);
  const event = { identifier: "e1", action: "added", fileId: "f1", fileName: "a.pdf", filePath: "/alba/a.pdf", workspaceId: "w", actorName: "Marta", createdAt: "2025-03-10T08:00:00Z", notifications: [] };
  firm
    .on("GET /sync/archive-policy", { status: 200, body: { version: 1, now: "2025-03-10T09:00:00Z", archived: [], availability: [] } })
    .on("GET /auth/me", { status: 200, body: { role: "user" } })
    .on("GET /settings", { status: 200, body: { clientMail: { enabled: true } } })
    .on("GET /sync/waiting", { status: 200, body: { items: [] } })
    .on("GET /file-events", { status: 200, body: { items: [event], pagination: { nextPage: null } } })
    .on("POST /sync/status", { status: 200, body: { items: {} } });
}

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
  setTransport(webkitTransport);
  setHttpSender(hostHttp);
});

/** Shows the main screen on `view` and counts its commits and the changes to the document. */
function showShell(view: object) {
  localStorage.setItem(VIEW_KEY, JSON.stringify(view));
  const counts = { commits: 0, mutations: 0 };
  const shell = (
    <Profiler id="shell" onRender={() => counts.commits++}>
      <MainShell
        config={config}
        firm="Gestoria Prova"
        onSessionExpired={vi.fn()}
        onConfigChange={vi.fn()}
        onDisconnect={vi.fn(async () => undefined)}
        onReconfigure={vi.fn()}
      />
    </Profiler>
  );
  const result = render(shell);
  const observer = new MutationObserver((records) => (counts.mutations += records.length));
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const reset = () => {
    counts.commits = 0;
    counts.mutations = 0;
  };
  return { ...result, counts, reset, stop: () => observer.disconnect() };
}

/** `minutes` of idle: an overview every 15 s that differs only in its check time. */
async function idle(minutes: number) {
  for (let elapsed = 0; elapsed < minutes * 60_000; elapsed += 15_000) {
    act(() => firm.host.emit("sync:overview", overview()));
    await advance(15_000);
  }
}

const hint = () => screen.getByTestId("status-card").textContent;

describe("the main screen at idle", () => {
  it.each([
    { view: { kind: "recents" }, polled: "GET /file-events" },
    { view: { kind: "folder", path: "/alba" }, polled: "POST /sync/status" },
    { view: { kind: "problems" }, polled: "list_problems" },
    { view: { kind: "settings" }, polled: "GET /sync/waiting" },
  ])("draws nothing on $view.kind while the checks and the polls bring nothing new", async ({ view, polled }) => {
    const shell = showShell(view);
    await advance(20_000);
    shell.reset();
    const polls = () => (polled.includes(" ") ? firm.to(polled).length : firm.host.callsTo(polled).length);
    const before = { polls: polls(), root: firm.host.callsTo("list_folder").filter((call) => call.args.path === "").length };

    await idle(3);

    // The polls did run, as often as ever; only their drawing is gone.
    expect(polls() - before.polls).toBeGreaterThanOrEqual(4);
    expect(firm.host.callsTo("list_folder").filter((call) => call.args.path === "").length - before.root).toBe(6);
    expect(shell.counts).toEqual({ commits: 0, mutations: 0 });
    expect(hint()).toContain("Comprovat ara mateix");
    shell.stop();
  });

  it("still draws an overview that changes more than its check time, and the status card alone follows the check time", async () => {
    const shell = showShell({ kind: "recents" });
    await advance(20_000);
    act(() => firm.host.emit("sync:overview", overview()));

    // No check for 90 s: the card's half-minute clock moves its text on.
    await advance(90_000);
    expect(hint()).toContain("Comprovat fa 1 min");

    // A check that changes nothing else brings the card, and only the card, back to "now".
    shell.reset();
    act(() => firm.host.emit("sync:overview", overview()));
    expect(hint()).toContain("Comprovat ara mateix");
    expect(shell.counts.commits).toBe(1);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Activitat");

    act(() => firm.host.emit("sync:overview", overview({ state: "syncing", toDownload: 3, currentFile: "a.pdf" })));
    expect(hint()).toContain("Sincronitzant");
    expect(hint()).toContain("Falten 3 fitxers");
    expect(hint()).toContain("a.pdf");
    shell.stop();
  });

  it("stops the card's clock while the window is hidden and catches up when it is shown again", async () => {
    const shell = showShell({ kind: "settings" });
    await advance(20_000);
    act(() => firm.host.emit("sync:overview", overview()));
    act(() => firm.host.emit("window:visibility", false));
    await advance(0);
    shell.reset();

    // Hidden, with no checks at all for five minutes: nothing ticks, nothing is drawn.
    await advance(300_000);
    expect(shell.counts).toEqual({ commits: 0, mutations: 0 });
    expect(hint()).toContain("Comprovat ara mateix");

    act(() => firm.host.emit("window:visibility", true));
    await advance(0);
    expect(hint()).toContain("Comprovat fa 5 min");
    shell.stop();
  });

  it("draws nothing for the files the engine syncs while the window is hidden, and shows the newest state when shown", async () => {
    const shell = showShell({ kind: "folder", path: "/alba" });
    await advance(20_000);
    act(() => firm.host.emit("sync:overview", overview()));
    act(() => firm.host.emit("window:visibility", false));
    await advance(0);
    shell.reset();

    // Files keep arriving while nobody looks: each one moves the overview twice.
    for (let n = 1; n <= 20; n++) {
      act(() => firm.host.emit("sync:overview", overview({ state: "syncing", toDownload: 21 - n, currentFile: `f${n}.pdf` })));
      act(() => firm.host.emit("sync:overview", overview({ state: n === 20 ? "paused" : "upToDate" })));
      await advance(5_000);
    }
    expect(shell.counts.mutations).toBe(0);
    expect(hint()).not.toContain("En pausa");

    act(() => firm.host.emit("window:visibility", true));
    await advance(0);
    expect(hint()).toContain("En pausa");
    shell.stop();
  });

  it("draws the activity again at midnight, when its day texts change, though the polls bring nothing new", async () => {
    vi.setSystemTime(new Date(2025, 2, 10, 23, 59, 0));
    setUpFirm();
    const event = { identifier: "e1", action: "modified", fileId: "f1", fileName: "a.pdf", filePath: "/alba/a.pdf", workspaceId: "w", actorName: "Marta", createdAt: new Date(2025, 2, 10, 8, 0).toISOString(), notifications: [] };
    firm.on("GET /file-events", { status: 200, body: { items: [event], pagination: { nextPage: null } } });
    const shell = showShell({ kind: "recents" });
    await advance(1_000);
    const day = () => [...document.querySelectorAll("[data-part=day] h3")].map((heading) => heading.textContent);
    expect(day()).toEqual(["Avui"]);
    await advance(60_000);
    expect(day()).toEqual(["Ahir"]);
    shell.stop();
  });

  it("leaves no subscription, listener or timer behind when it goes", async () => {
    const added = new Map<string, number>();
    const count = (key: string, step: number) => added.set(key, (added.get(key) ?? 0) + step);
    for (const [name, target] of [["window", window], ["document", document]] as const) {
      const add = target.addEventListener.bind(target);
      const remove = target.removeEventListener.bind(target);
      vi.spyOn(target, "addEventListener").mockImplementation((type, listener, options) => {
        count(`${name} ${type}`, 1);
        add(type, listener, options);
      });
      vi.spyOn(target, "removeEventListener").mockImplementation((type, listener, options) => {
        count(`${name} ${type}`, -1);
        remove(type, listener, options);
      });
    }
    vi.clearAllTimers();

    for (const view of [{ kind: "recents" }, { kind: "folder", path: "/alba" }, { kind: "problems" }]) {
      const shell = showShell(view);
      await advance(20_000);
      act(() => firm.host.emit("sync:changed", null));
      await advance(1_000);
      shell.stop();
      shell.unmount();
      await advance(0);
    }

    for (const name of ["sync:overview", "sync:changed", "window:visibility", "open:folder", "update:ready", "drag:drop"]) {
      expect(subscriberCount(name), name).toBe(0);
    }
    expect([...added].filter(([, balance]) => balance !== 0)).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    vi.restoreAllMocks();
  });
});
