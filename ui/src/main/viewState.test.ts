import { describe, expect, it } from "vitest";
import { VIEW_KEY, parseViewState, readViewState, writeViewState, type ViewState } from "./viewState";

describe("stored view", () => {
  it.each<[string, string | null, ViewState]>([
    ["missing key", null, { kind: "recents" }],
    ["not JSON", "{kind: folder", { kind: "recents" }],
    ["unknown kind", '{"kind":"files"}', { kind: "recents" }],
    ["folder without a path", '{"kind":"folder"}', { kind: "recents" }],
    ["folder with a non-text path", '{"kind":"folder","path":3}', { kind: "recents" }],
    ["array", '["settings"]', { kind: "recents" }],
    ["JSON null", "null", { kind: "recents" }],
    ["settings", '{"kind":"settings"}', { kind: "settings" }],
    ["problems, extra fields dropped", '{"kind":"problems","path":"/x"}', { kind: "problems" }],
    ["folder", '{"kind":"folder","path":"/Client/2024"}', { kind: "folder", path: "/Client/2024" }],
    ["root folder", '{"kind":"folder","path":"/"}', { kind: "folder", path: "/" }],
  ])("%s", (_name, text, expected) => {
    expect(parseViewState(text)).toEqual(expected);
  });

  it("round-trips through storage and survives storage that throws", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    writeViewState({ kind: "folder", path: "/Àlex" }, storage);
    expect(JSON.parse(store.get(VIEW_KEY)!)).toEqual({ kind: "folder", path: "/Àlex" });
    expect(readViewState(storage)).toEqual({ kind: "folder", path: "/Àlex" });

    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(readViewState(broken)).toEqual({ kind: "recents" });
    expect(() => writeViewState({ kind: "settings" }, broken)).not.toThrow();
  });
});
