import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeHost } from "../ipc/fakeHost";
import {
  clearConnection,
  CONNECTION_KEY,
  connectedFirmName,
  isOlderVersion,
  isSameServer,
  loadConnection,
  normalizeServerUrl,
  parseConnectLink,
  saveConnection,
  watchConnectLinks,
} from "./connection";

beforeEach(() => localStorage.clear());

describe("normalizeServerUrl", () => {
  it.each([
    ["  gestoria.example.com/  ", "https://gestoria.example.com"],
    ["gestoria.example.com:8443", "https://gestoria.example.com:8443"],
    ["http://localhost:4000", "http://localhost:4000"],
    // Only the parsed form is handed on: scheme and host in lower case, default port dropped.
    ["HTTPS://Gestoria.Example.COM/API/v2///", "https://gestoria.example.com/API/v2"],
    ["https://gestoria.example.com:443/", "https://gestoria.example.com"],
    ["https://firm.example/api/v2", "https://firm.example/api/v2"],
    ["ftp://files.example.com", ""],
    ["mailto:anna@example.com", ""],
    ["no és una adreça", ""],
    ["   ", ""],
    ["///", ""],
    // Addresses that would build wrong request addresses or carry credentials.
    ["https://firm.example/?a=1", ""],
    ["https://firm.example?", ""],
    ["https://firm.example/#top", ""],
    ["https://anna:secret@firm.example", ""],
    ["anna@firm.example", ""],
    ["https://@firm.example", ""],
  ])("%j gives %j", (typed, expected) => {
    expect(normalizeServerUrl(typed)).toBe(expected);
  });
});

// The one table of tricky addresses, shared with the back end's own test of its address check.
interface AddressCase {
  typed: string;
  page: string;
  host: string | null;
  backend: "accepted" | "refused";
}
const addressTable = JSON.parse(
  readFileSync(join(__dirname, "../../../tests/fixtures/server-addresses.json"), "utf8"),
) as { cases: AddressCase[] };

describe("normalizeServerUrl over the shared address table", () => {
  it.each(addressTable.cases.map((c) => [c.typed, c] as const))("%j", (_typed, c) => {
    const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(c.typed) ? c.typed : `https://${c.typed}`;
    let parsedHost: string | null = null;
    try {
      parsedHost = new URL(withScheme).host;
    } catch {
      parsedHost = null;
    }
    // The table says what this page's parser reads in the text...
    expect(parsedHost).toBe(c.host);
    // ...and the address kept is that host, written the way every parser reads it alike, or nothing.
    const kept = normalizeServerUrl(c.typed);
    expect(kept).toBe(c.page);
    if (kept !== "") {
      expect(new URL(kept).host).toBe(c.host);
      expect(kept).toBe(`${new URL(kept).protocol}//${c.host}${new URL(kept).pathname}`.replace(/\/+$/, ""));
    }
  });
});

describe("isSameServer", () => {
  it.each([
    ["https://Firm.Example", "firm.example/", true],
    ["https://firm.example", "https://firm.example/api/v2", false],
    ["http://firm.example", "https://firm.example", false],
    ["", "ftp://x", true],
  ])("%j and %j: %s", (a, b, same) => {
    expect(isSameServer(a, b)).toBe(same);
  });
});

describe("parseConnectLink", () => {
  const server = encodeURIComponent("https://gestoria.example.com/api/v2");
  it.each([
    [`cavendrel-sync://connect?server=${server}&code=AB12`, { server: "https://gestoria.example.com/api/v2", code: "AB12" }],
    [`cavendrel-sync:connect?server=${server}&code=AB12`, { server: "https://gestoria.example.com/api/v2", code: "AB12" }],
    [`cavendrel-sync:///connect/?server=${server}&code=AB12`, { server: "https://gestoria.example.com/api/v2", code: "AB12" }],
    ["CAVENDREL-SYNC://connect?server=gestoria.example.com&code=+AB+12+", { server: "https://gestoria.example.com", code: "AB 12" }],
    [`cavendrel-sync://folder?server=${server}&code=AB12`, null],
    [`cavendrel-sync://connect?server=${server}&code=%20%20`, null],
    [`cavendrel-sync://connect?code=AB12`, null],
    [`cavendrel-sync://connect?server=ftp%3A%2F%2Fx&code=AB12`, null],
    [`cavendrel-sync://connect?server=${encodeURIComponent("https://x.example/?next=1")}&code=AB12`, null],
    [`https://connect?server=${server}&code=AB12`, null],
    ["not a link", null],
  ])("%s", (link, expected) => {
    expect(parseConnectLink(link)).toEqual(expected);
  });
});

describe("isOlderVersion", () => {
  it.each([
    ["1.2.0", "1.10", true],
    ["1.2", "1.2.0", false],
    ["1.2.0", "1.2.0", false],
    ["2", "10", true],
    ["10", "2", false],
    ["1.0-beta", "1.0.1", true],
    ["0-beta", "0.0", false],
    ["1.2.0-beta", "1.2.0", false],
    ["1.x", "1.0", false],
    ["1.-1", "1.0", true],
  ])("%s older than %s: %s", (a, b, older) => {
    expect(isOlderVersion(a, b)).toBe(older);
  });
});

describe("the stored connection", () => {
  it("keeps server first and firm second with every firm key", () => {
    saveConnection({ server: "https://firm.example", firm: { name: "Gestoria", id: 7 } });
    expect(localStorage.getItem(CONNECTION_KEY)).toBe('{"server":"https://firm.example","firm":{"name":"Gestoria","id":7}}');
    expect(loadConnection()).toEqual({ server: "https://firm.example", firm: { name: "Gestoria", id: 7 } });
    expect(connectedFirmName()).toBe("Gestoria");
    clearConnection();
    expect(localStorage.getItem(CONNECTION_KEY)).toBeNull();
    expect(connectedFirmName()).toBe("Servidor");
  });

  it.each([
    "not json",
    "null",
    "[]",
    '{"server":"","firm":{"name":"G"}}',
    '{"server":"https://f","firm":{}}',
    '{"server":"https://f","firm":{"name":""}}',
    '{"server":"https://f"}',
  ])("%s reads as no connection and stays stored", (text) => {
    localStorage.setItem(CONNECTION_KEY, text);
    expect(loadConnection()).toBeNull();
    expect(connectedFirmName()).toBe("Servidor");
    expect(localStorage.getItem(CONNECTION_KEY)).toBe(text);
  });
});

describe("watchConnectLinks", () => {
  let host: ReturnType<typeof installFakeHost>;
  let pending: string[];

  beforeEach(() => {
    pending = ["cavendrel-sync://connect?server=a.example&code=1"];
    host = installFakeHost().on("take_connect_link", () => pending.shift() ?? null);
  });
  afterEach(() => host.calls.splice(0));

  it("takes a link waiting at start and each announced one, and nothing after stop", async () => {
    const seen: string[] = [];
    const stop = watchConnectLinks((link) => seen.push(link));
    await waitUntil(() => seen.length === 1);
    expect(seen).toEqual(["cavendrel-sync://connect?server=a.example&code=1"]);

    pending.push("cavendrel-sync://connect?server=b.example&code=2");
    host.emit("connect:link", null);
    await waitUntil(() => seen.length === 2);

    // An empty answer or a failing command hands nothing over.
    host.emit("connect:link", null);
    host.fail("take_connect_link", "no window");
    host.emit("connect:link", null);
    await new Promise((r) => setTimeout(r, 20));
    expect(seen).toHaveLength(2);

    host.on("take_connect_link", () => "cavendrel-sync://connect?server=c.example&code=3");
    stop();
    host.emit("connect:link", null);
    await new Promise((r) => setTimeout(r, 20));
    expect(seen).toHaveLength(2);
  });
});

async function waitUntil(condition: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !condition(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(condition()).toBe(true);
}
