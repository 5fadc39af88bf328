import { act, render, screen } from "@testing-library/react";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { platformFromUserAgent, routeErrorsToLog, visualEffectsSupported } from "./bootstrap";
import { FakeHost, installFakeHost } from "./ipc/fakeHost";
import { setTransport, webkitTransport } from "./ipc/transport";
import type { Overview } from "./ipc/types";
import { StartScreen } from "./StartScreen";

let host: FakeHost;

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
  setTransport(webkitTransport);
});

function overview(patch: Partial<Overview>): Overview {
  return { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: null, folderId: null, checkedAt: 1, ...patch };
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe("the overview screen", () => {
  it("follows the engine state from the first answer and every later event", async () => {
    host.hold("sync_overview");
    render(<StartScreen />);
    expect(screen.getByRole("heading", { name: "Cavendrel Sync" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Iniciant…");

    await act(async () => host.callsTo("sync_overview")[0].resolve(overview({ state: "problems", problems: 1234 })));
    expect(screen.getByRole("status").textContent).toBe("1.234 fitxers amb problemes");

    act(() => host.emit("sync:overview", overview({ state: "upToDate" })));
    expect(screen.getByRole("status").textContent).toBe("Tot al dia");
  });
});

describe("the interface", () => {
  it("on a first start asks for the firm and tells the back end once that it may be shown", async () => {
    host.on("tokens_load", null).on("take_connect_link", null);
    render(<App />);
    expect(host.callsTo("ui_ready")).toHaveLength(0);
    await settle();
    await settle();
    expect(screen.getByRole("heading", { name: "Connecta amb la teva gestoria" })).toBeTruthy();
    expect(host.callsTo("ui_ready")).toHaveLength(1);
    expect(host.callsTo("ui_ready")[0].args).toEqual({});
  });
});

describe("page start-up", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
  ])("reads the platform of %s as %s", (agent, platform) => {
    expect(platformFromUserAgent(agent)).toBe(platform);
  });

  it.each([
    ["macos", "", true],
    ["linux", "12", false],
    ["windows", "10.0.19045", false],
    ["windows", "10.0.22000", true],
    ["windows", "10.0.22631.2861", true],
    ["windows", "10.0", false],
    ["windows", "10.0.x", false],
  ] as const)("on %s %s paints the window's material: %s", (platform, version, on) => {
    expect(visualEffectsSupported(platform, () => version)).toBe(on);
  });

  it("paints opaque backgrounds when the host cannot tell the Windows version", () => {
    expect(
      visualEffectsSupported("windows", () => {
        throw new Error("no version");
      }),
    ).toBe(false);
  });

  it("sends script errors and unhandled failures to the back end's log", async () => {
    const target = new EventTarget() as unknown as Window;
    routeErrorsToLog(target);
    target.dispatchEvent(new ErrorEvent("error", { message: "x is not defined", filename: "index.js", lineno: 12 }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.defineProperty(rejection, "reason", { value: "No s'ha pogut obrir el fitxer" });
    target.dispatchEvent(rejection);
    await settle();
    expect(host.callsTo("ui_log").map((call) => call.args)).toEqual([
      { level: "error", message: "x is not defined @ index.js:12" },
      { level: "error", message: "unhandled: No s'ha pogut obrir el fitxer" },
    ]);
  });
});

describe("the interface's sources", () => {
  it("never build HTML from text", () => {
    const forbidden = /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/;
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && forbidden.test(readFileSync(path, "utf8"))) offenders.push(path);
      }
    };
    walk(join(__dirname));
    expect(offenders).toEqual([]);
  });
});
