import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fakeHost";
import { usePoll, type PollOptions, type PollTicket } from "./poll";
import { setTransport, webkitTransport } from "./transport";

let host: FakeHost;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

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
