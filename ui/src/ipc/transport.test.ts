import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fakeHost";
import { deliverEvent, invoke, invokePlugin, listen, readReply, setTransport, subscriberCount, webkitTransport } from "./transport";

afterEach(() => {
  delete window.webkit;
  setTransport(webkitTransport);
});

describe("calls over the message handler", () => {
  it("posts the command and its arguments as one JSON text and returns the ok value", async () => {
    const postMessage = vi.fn(async (_: string) => JSON.stringify({ ok: { state: "upToDate" } }));
    window.webkit = { messageHandlers: { ipc: { postMessage } } };

    await expect(invoke("sync_overview", {})).resolves.toEqual({ state: "upToDate" });
    expect(postMessage).toHaveBeenCalledTimes(1);
    expect(JSON.parse(postMessage.mock.calls[0][0])).toEqual({ cmd: "sync_overview", args: {} });
  });

  it("rejects with exactly the back end's error text", async () => {
    new FakeHost().fail("list_problems", "No hi ha cap carpeta configurada").install();
    await expect(invoke("list_problems")).rejects.toBe("No hi ha cap carpeta configurada");
  });

  it("names plug-in operations as plugin:NAME|OP", async () => {
    const host = new FakeHost().on("plugin:os|hostname", "portatil").install();
    await expect(invokePlugin("os", "hostname")).resolves.toBe("portatil");
    expect(host.calls.map((call) => call.cmd)).toEqual(["plugin:os|hostname"]);
  });

  it.each([
    ["a JSON text", JSON.stringify({ ok: 3 }), 3],
    ["an object", { ok: [1, 2] }, [1, 2]],
    ["an ok without value", JSON.stringify({ ok: null }), null],
  ])("reads a reply given as %s", (_label, reply, expected) => {
    expect(readReply(reply)).toEqual(expected);
  });

  it.each([
    ["text that is not JSON", "<html>", "malformed reply from host"],
    ["an envelope without ok or err", JSON.stringify({ value: 1 }), "malformed reply from host"],
    ["a JSON array", "[]", "malformed reply from host"],
    ["an err that is not text", JSON.stringify({ err: { code: 7 } }), '{"code":7}'],
  ])("turns %s into a text failure", (_label, reply, text) => {
    expect(() => readReply(reply)).toThrow();
    try {
      readReply(reply);
    } catch (reason) {
      expect(reason).toBe(text);
    }
  });

  it("fails with a text when the page has no host", async () => {
    await expect(invoke("ui_ready")).rejects.toBe("IPC unavailable: no host message handler");
  });

  it("turns a thrown error of the message handler into its message", async () => {
    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: () => Promise.reject(new Error("Command plugin:window|set_title not allowed by ACL")),
        },
      },
    };
    await expect(invoke("plugin:window|set_title", { title: "x" })).rejects.toBe(
      "Command plugin:window|set_title not allowed by ACL",
    );
  });
});

describe("events from the host", () => {
  it("hands each event to the subscribers of its name until they unsubscribe", async () => {
    const seen: unknown[] = [];
    const other = vi.fn();
    const unlisten = await listen("sync:overview", (payload) => seen.push(payload));
    const unlistenOther = await listen("window:visibility", other);

    window.__cavendrelEvent!("sync:overview", { state: "paused" });
    unlisten();
    window.__cavendrelEvent!("sync:overview", { state: "syncing" });

    expect(seen).toEqual([{ state: "paused" }]);
    expect(other).not.toHaveBeenCalled();
    unlistenOther();
    expect(subscriberCount("sync:overview")).toBe(0);
    expect(subscriberCount("window:visibility")).toBe(0);
  });

  it("still reaches the other subscribers when one of them throws", async () => {
    const good = vi.fn();
    const failures: unknown[] = [];
    const onError = (event: ErrorEvent) => {
      failures.push(event.error);
      event.preventDefault();
    };
    window.addEventListener("error", onError);
    const a = await listen("sync:changed", () => {
      throw new Error("broken view");
    });
    const b = await listen("sync:changed", good);

    deliverEvent("sync:changed", null);

    expect(good).toHaveBeenCalledWith(null);
    expect(failures).toEqual([new Error("broken view")]);
    a();
    b();
    window.removeEventListener("error", onError);
  });

  it("ignores events that nobody follows", () => {
    expect(() => deliverEvent("update:ready", null)).not.toThrow();
  });
});
