import { act, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fakeHost";
import { useActivityReport, usePolling, useWindowVisible } from "./ipcBridge";
import { usePoll, type PollOptions, type PollTicket } from "./poll";
import { useOverview, useSyncChangedRefresh } from "./syncBridge";
import { setTransport, subscriberCount, webkitTransport } from "./transport";
import type { Overview } from "./types";

let host: FakeHost;

/** Lets pending replies and subscriptions settle. */
async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function overview(state: Overview["state"], checkedAt = 1): Overview {
  return { state, toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: "/home/u/EMPRESES", folderId: "f1", checkedAt };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-03-10T09:00:00Z"));
  host = new FakeHost().install();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
  setTransport(webkitTransport);
});

describe("useWindowVisible", () => {
  it("is true at first and then takes the answer of the first query", async () => {
    host.hold("window_visible");
    const { result } = renderHook(() => useWindowVisible());
    expect(result.current).toBe(true);
    await settle();

    const [query] = host.callsTo("window_visible");
    await act(async () => query.resolve(false));
    expect(result.current).toBe(false);
  });

  it("ignores an answer that arrives after a visibility event", async () => {
    host.hold("window_visible");
    const { result } = renderHook(() => useWindowVisible());
    await settle();

    act(() => host.emit("window:visibility", false));
    expect(result.current).toBe(false);
    await act(async () => host.callsTo("window_visible")[0].resolve(true));
    expect(result.current).toBe(false);
  });

  it("asks again on focus and on page visibility changes", async () => {
    host.on("window_visible", true);
    const { result } = renderHook(() => useWindowVisible());
    await settle();
    expect(host.callsTo("window_visible")).toHaveLength(1);

    host.on("window_visible", false);
    await act(async () => {
      window.dispatchEvent(new FocusEvent("focus"));
    });
    await settle();
    expect(result.current).toBe(false);

    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(host.callsTo("window_visible")).toHaveLength(3);
  });

  it("keeps its value when a query fails", async () => {
    host.fail("window_visible", "no main window");
    const { result } = renderHook(() => useWindowVisible());
    await settle();
    act(() => host.emit("window:visibility", false));
    window.dispatchEvent(new FocusEvent("focus"));
    await settle();
    expect(result.current).toBe(false);
  });

  it("stops listening when its owner goes away", async () => {
    host.on("window_visible", true);
    const { unmount } = renderHook(() => useWindowVisible());
    await settle();
    unmount();
    await settle();
    expect(subscriberCount("window:visibility")).toBe(0);
    window.dispatchEvent(new FocusEvent("focus"));
    await settle();
    expect(host.callsTo("window_visible")).toHaveLength(1);
  });
});

describe("useActivityReport", () => {
  it("reports a press at most once a minute", async () => {
    host.on("ui_activity", null);
    render(<div />);
    renderHook(() => useActivityReport());

    fireEvent.pointerDown(document.body);
    expect(host.callsTo("ui_activity")).toHaveLength(1);

    await advance(59_000);
    fireEvent.pointerDown(document.body);
    fireEvent.keyDown(document.body, { key: "a" });
    expect(host.callsTo("ui_activity")).toHaveLength(1);

    await advance(1_000);
    fireEvent.keyDown(document.body, { key: "a" });
    expect(host.callsTo("ui_activity")).toHaveLength(2);
  });

  it("sees presses that a component stops from propagating", () => {
    host.on("ui_activity", null);
    const { getByRole } = render(<button onPointerDown={(event) => event.stopPropagation()}>x</button>);
    renderHook(() => useActivityReport());
    fireEvent.pointerDown(getByRole("button"));
    expect(host.callsTo("ui_activity")).toHaveLength(1);
  });

  it("swallows a failed report and stops when its owner goes away", async () => {
    host.fail("ui_activity", "no state");
    const { unmount } = renderHook(() => useActivityReport());
    fireEvent.pointerDown(document.body);
    await settle();
    unmount();
    await advance(60_000);
    fireEvent.pointerDown(document.body);
    expect(host.callsTo("ui_activity")).toHaveLength(1);
  });
});

describe("usePolling", () => {
  it("never runs while disabled", async () => {
    const action = vi.fn();
    renderHook(() => usePolling(action, 1_000, false));
    await advance(10_000);
    expect(action).not.toHaveBeenCalled();
  });

  it("runs at once, then every interval, and restarts at once when the interval changes", async () => {
    const action = vi.fn();
    const { rerender } = renderHook(({ interval }) => usePolling(action, interval, true), {
      initialProps: { interval: 20_000 },
    });
    expect(action).toHaveBeenCalledTimes(1);
    await advance(20_000);
    expect(action).toHaveBeenCalledTimes(2);

    await advance(5_000);
    rerender({ interval: 1_500 });
    expect(action).toHaveBeenCalledTimes(3);
    await advance(1_500);
    expect(action).toHaveBeenCalledTimes(4);
    await advance(3_000);
    expect(action).toHaveBeenCalledTimes(6);
  });

  it("stops when disabled and starts again at once when enabled", async () => {
    const action = vi.fn();
    const { rerender, unmount } = renderHook(({ on }) => usePolling(action, 1_000, on), {
      initialProps: { on: true },
    });
    rerender({ on: false });
    await advance(5_000);
    expect(action).toHaveBeenCalledTimes(1);
    rerender({ on: true });
    expect(action).toHaveBeenCalledTimes(2);
    unmount();
    await advance(5_000);
    expect(action).toHaveBeenCalledTimes(2);
  });
});

describe("useOverview", () => {
  it("is null until the first answer, then follows the overview events", async () => {
    host.hold("sync_overview");
    const { result } = renderHook(() => useOverview());
    expect(result.current).toBeNull();

    await act(async () => host.callsTo("sync_overview")[0].resolve(overview("starting")));
    expect(result.current?.state).toBe("starting");

    act(() => host.emit("sync:overview", overview("upToDate", 2)));
    expect(result.current?.state).toBe("upToDate");
  });

  it("keeps its object for an overview that differs only in the check time", async () => {
    const { result } = renderHook(() => useOverview());
    act(() => host.emit("sync:overview", overview("upToDate", 1)));
    const first = result.current;
    act(() => host.emit("sync:overview", overview("upToDate", 2)));
    expect(result.current).toBe(first);
    act(() => host.emit("sync:overview", { ...overview("upToDate", 3), problems: 1 }));
    expect(result.current).not.toBe(first);
    expect(result.current?.problems).toBe(1);
  });

  it("keeps a newer event over an older answer that arrives later", async () => {
    host.hold("sync_overview");
    const { result } = renderHook(() => useOverview());
    await settle();
    act(() => host.emit("sync:overview", overview("syncing", 5)));
    await act(async () => host.callsTo("sync_overview")[0].resolve(overview("starting", 1)));
    expect(result.current?.state).toBe("syncing");
  });

  it("stays empty when the query fails and takes the first event", async () => {
    host.fail("sync_overview", "state not managed");
    const { result } = renderHook(() => useOverview());
    await settle();
    expect(result.current).toBeNull();
    act(() => host.emit("sync:overview", overview("paused")));
    expect(result.current?.state).toBe("paused");
  });

  it("neither updates nor stays subscribed after its owner went away", async () => {
    host.hold("sync_overview");
    const errors = vi.spyOn(console, "error");
    const { result, unmount } = renderHook(() => useOverview());
    unmount();
    await act(async () => host.callsTo("sync_overview")[0].resolve(overview("upToDate")));
    await settle();
    expect(result.current).toBeNull();
    expect(subscriberCount("sync:overview")).toBe(0);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("useSyncChangedRefresh", () => {
  it("refreshes only 800 ms and 4,000 ms after the last event of a burst", async () => {
    const refresh = vi.fn();
    renderHook(() => useSyncChangedRefresh(refresh));
    await settle();

    act(() => host.emit("sync:changed", null));
    await advance(500);
    act(() => host.emit("sync:changed", null));
    const times: number[] = [];
    refresh.mockImplementation(() => times.push(Date.now()));
    const second = Date.now();

    await advance(10_000);
    expect(times.map((t) => t - second)).toEqual([800, 4_000]);
  });

  it("subscribes nothing while disabled", async () => {
    const refresh = vi.fn();
    renderHook(() => useSyncChangedRefresh(refresh, false));
    await settle();
    expect(subscriberCount("sync:changed")).toBe(0);
    act(() => host.emit("sync:changed", null));
    await advance(5_000);
    expect(refresh).not.toHaveBeenCalled();
  });

  it("cancels pending refreshes when disabled or gone", async () => {
    const refresh = vi.fn();
    const { rerender, unmount } = renderHook(({ on }) => useSyncChangedRefresh(refresh, on), {
      initialProps: { on: true },
    });
    await settle();
    act(() => host.emit("sync:changed", null));
    rerender({ on: false });
    await advance(5_000);
    expect(refresh).not.toHaveBeenCalled();

    rerender({ on: true });
    await settle();
    act(() => host.emit("sync:changed", null));
    await advance(800);
    expect(refresh).toHaveBeenCalledTimes(1);
    unmount();
    await advance(5_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(subscriberCount("sync:changed")).toBe(0);
  });

  it("uses the latest refresh after the caller changes it", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = renderHook(({ refresh }) => useSyncChangedRefresh(refresh), {
      initialProps: { refresh: first },
    });
    await settle();
    rerender({ refresh: second });
    await settle();
    act(() => host.emit("sync:changed", null));
    await advance(4_000);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(2);
    expect(subscriberCount("sync:changed")).toBe(1);
  });
});

describe("subscriptions of owners that go away at once", () => {
  it.each([
    ["useWindowVisible", "window:visibility", () => useWindowVisible()],
    ["useOverview", "sync:overview", () => useOverview()],
    ["useSyncChangedRefresh", "sync:changed", () => useSyncChangedRefresh(() => undefined)],
  ])("%s leaves no subscription behind", async (_name, event, hook) => {
    host.hold("window_visible").hold("sync_overview");
    const { unmount } = renderHook(hook);
    unmount();
    await settle();
    expect(subscriberCount(event)).toBe(0);
  });
});

/**
 * A view's poll: every run asks once and waits for the test to answer; the
 * answers and failures its tickets let through are what the view shows.
 */
function pollingView(initial: PollOptions) {
  const runs: { ticket: PollTicket; answer(value: string): Promise<void>; fail(reason: string): Promise<void> }[] = [];
  const shown: string[] = [];
  const failures: string[] = [];
  const load = (ticket: PollTicket) => {
    let answer!: (value: string) => void;
    let fail!: (reason: string) => void;
    const settled = new Promise<string>((resolve, reject) => {
      answer = resolve;
      fail = reject;
    }).then(
      (value) => {
        if (ticket.claim()) shown.push(value);
      },
      (reason: string) => {
        if (ticket.claim()) failures.push(reason);
      },
    );
    const settle = (act: () => void) => async () => {
      act();
      await settled;
    };
    runs.push({
      ticket,
      answer: (value) => act(settle(() => answer(value))),
      fail: (reason) => act(settle(() => fail(reason))),
    });
  };
  const view = renderHook((options: PollOptions) => usePoll(load, options), { initialProps: initial });
  return { ...view, runs, shown, failures };
}

describe("usePoll timing", () => {
  it("runs at once and then every interval while the window is visible", async () => {
    const view = pollingView({ interval: 30_000, enabled: true });
    expect(view.runs).toHaveLength(1);
    await advance(29_999);
    expect(view.runs).toHaveLength(1);
    await advance(1);
    expect(view.runs).toHaveLength(2);
    await advance(60_000);
    expect(view.runs).toHaveLength(4);
  });

  it("pauses while the window is hidden and runs at once when it is shown again", async () => {
    const view = pollingView({ interval: 30_000, enabled: false });
    await advance(120_000);
    expect(view.runs).toHaveLength(0);

    view.rerender({ interval: 30_000, enabled: true });
    expect(view.runs).toHaveLength(1);
    view.rerender({ interval: 30_000, enabled: false });
    await advance(120_000);
    expect(view.runs).toHaveLength(1);
  });

  it("starts again at once on a new interval", async () => {
    const view = pollingView({ interval: 20_000, enabled: true });
    await advance(5_000);
    view.rerender({ interval: 1_500, enabled: true });
    expect(view.runs).toHaveLength(2);
    await advance(3_000);
    expect(view.runs).toHaveLength(4);
  });

  it("runs 800 ms and 4,000 ms after changes on disk only when asked to and while visible", async () => {
    const asked = pollingView({ interval: 60_000, enabled: true, afterSyncChanges: true });
    const notAsked = pollingView({ interval: 60_000, enabled: true });
    await advance(0);
    act(() => host.emit("sync:changed", null));
    await advance(800);
    expect(asked.runs).toHaveLength(2);
    await advance(3_200);
    expect(asked.runs).toHaveLength(3);
    expect(notAsked.runs).toHaveLength(1);

    asked.rerender({ interval: 60_000, enabled: false, afterSyncChanges: true });
    act(() => host.emit("sync:changed", null));
    await advance(5_000);
    expect(asked.runs).toHaveLength(3);
  });

  it("hands back a refresh that runs now and keeps polling", async () => {
    const view = pollingView({ interval: 30_000, enabled: true });
    act(() => view.result.current());
    expect(view.runs).toHaveLength(2);
    await view.runs[1].answer("refreshed");
    expect(view.shown).toEqual(["refreshed"]);
  });

  it("stops when the view goes away", async () => {
    const view = pollingView({ interval: 1_000, enabled: true });
    view.unmount();
    await advance(10_000);
    expect(view.runs).toHaveLength(1);
  });
});

describe("usePoll answers", () => {
  it("shows answers in the order they arrive unless a later run's answer is already shown", async () => {
    const view = pollingView({ interval: 1_000, enabled: true });
    await advance(2_000);
    const [first, second, third] = view.runs;

    await first.answer("first");
    await third.answer("third");
    await second.answer("second, slow");
    expect(view.shown).toEqual(["first", "third"]);
  });

  it("drops an answer for a key the user has left, even with no newer answer", async () => {
    const view = pollingView({ interval: 30_000, enabled: true, key: "/A" });
    const [forA] = view.runs;
    view.rerender({ interval: 30_000, enabled: true, key: "/B" });
    expect(view.runs).toHaveLength(2);
    const forB = view.runs[1];

    expect(forA.ticket.live).toBe(false);
    await forA.answer("listing of /A");
    expect(view.shown).toEqual([]);
    await forB.answer("listing of /B");
    expect(view.shown).toEqual(["listing of /B"]);
  });

  it("drops what arrives after the view has gone", async () => {
    const view = pollingView({ interval: 30_000, enabled: true });
    const [run] = view.runs;
    view.unmount();
    expect(run.ticket.live).toBe(false);
    await run.answer("too late");
    await run.fail("too late either");
    expect(view.shown).toEqual([]);
    expect(view.failures).toEqual([]);
  });

  it("passes failures on like answers: a stale one is dropped, and polling goes on", async () => {
    const view = pollingView({ interval: 1_000, enabled: true });
    await advance(1_000);
    const [first, second] = view.runs;

    await second.answer("newer");
    await first.fail("older failure");
    expect(view.failures).toEqual([]);

    await advance(1_000);
    await view.runs[2].fail("Syncthing no disponible");
    expect(view.failures).toEqual(["Syncthing no disponible"]);
    await advance(1_000);
    expect(view.runs).toHaveLength(4);
    await view.runs[3].answer("back");
    expect(view.shown).toEqual(["newer", "back"]);
  });

  it("keeps each kind of answer of one run apart", async () => {
    const kinds: string[] = [];
    const tickets: PollTicket[] = [];
    const { rerender } = renderHook(
      ({ enabled }) =>
        usePoll((ticket) => {
          tickets.push(ticket);
        }, { interval: 1_000, enabled }),
      { initialProps: { enabled: true } },
    );
    await advance(1_000);
    rerender({ enabled: false });
    const [older, newer] = tickets;

    if (newer.claim("listing")) kinds.push("newer listing");
    if (older.claim("listing")) kinds.push("older listing");
    if (older.claim("status")) kinds.push("older status");
    if (newer.claim("status")) kinds.push("newer status");
    expect(kinds).toEqual(["newer listing", "older status", "newer status"]);
  });
});
