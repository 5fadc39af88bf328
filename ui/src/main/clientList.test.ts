import { describe, expect, it } from "vitest";
import type { Entry, LocalState } from "../ipc/types";
import { buildClientList, clientListMessage, clientOfViewPath, foldForFilter } from "./clientList";

function dir(name: string, local: LocalState = { kind: "synced" }): Entry {
  return { name, path: `/${name}`, isDir: true, size: 0, modifiedMs: 0, incoming: false, local };
}
function file(name: string): Entry {
  return { ...dir(name), isDir: false };
}
const names = (items: { name: string }[]) => items.map((item) => item.name);

describe("client list", () => {
  const listing = [dir("alba"), dir("Àlex"), dir("Zeta"), dir("Bernat"), file("nota.txt")];

  it.each<[string, string, string[]]>([
    ["no filter sorts by Catalan collation, files left out", "", ["alba", "Àlex", "Bernat", "Zeta"]],
    ["upper case with accent finds the plain name", "ÀLEX", ["Àlex"]],
    ["accents ignored in the filter", "alex", ["Àlex"]],
    ["filter ALE", "ALE", ["Àlex"]],
    ["filter trimmed", "  al  ", ["alba", "Àlex"]],
    ["nothing matches", "xyz", []],
  ])("%s", (_name, filter, expected) => {
    expect(names(buildClientList(listing, null, filter, false))).toEqual(expected);
  });

  it("lowercase filter finds an upper-case name with an accent", () => {
    expect(names(buildClientList([dir("ÀLEX")], null, "alex", false))).toEqual(["ÀLEX"]);
    expect(foldForFilter("Çeràmiques L·L")).toBe("ceramiques l·l");
  });

  it("joins archived client folders with the listing", () => {
    const policy = {
      archived: [{ path: "/Arxiu" }, { path: "/Bernat" }, { path: "/Zeta/2019" }, { path: "/" }],
    };
    const hidden = buildClientList(listing, policy, "", false);
    // An archived folder, present or not, is hidden while the switch is off;
    // archived subfolders do not count.
    expect(names(hidden)).toEqual(["alba", "Àlex", "Zeta"]);

    const shown = buildClientList(listing, policy, "", true);
    expect(shown.map((item) => [item.name, item.archived, item.entry !== null])).toEqual([
      ["alba", false, true],
      ["Àlex", false, true],
      ["Arxiu", true, false],
      ["Bernat", true, true],
      ["Zeta", false, true],
    ]);

    // A filter shows archived folders whatever the switch says.
    expect(names(buildClientList(listing, policy, "ARX", false))).toEqual(["Arxiu"]);
    // Without a listing yet, absent archived folders still show.
    expect(names(buildClientList(null, policy, "", true))).toEqual(["Arxiu", "Bernat"]);
  });

  it("keeps a present folder before an absent one of the same name", () => {
    const items = buildClientList([dir("alex")], { archived: [{ path: "/Alex" }] }, "", true);
    expect(items.map((item) => [item.name, item.entry !== null])).toEqual([
      ["alex", true],
      ["Alex", false],
    ]);
  });

  it.each<[string, Entry[] | null, string, "noClients" | "noMatch" | null]>([
    ["unknown listing", null, "", null],
    ["empty listing", [], "", "noClients"],
    ["only files", [file("a.pdf")], "", "noMatch"],
    ["filter matches nothing", [dir("alba")], "zz", "noMatch"],
    ["something shown", [dir("alba")], "", null],
  ])("message: %s", (_name, entries, filter, expected) => {
    expect(clientListMessage(entries, buildClientList(entries, null, filter, false))).toBe(expected);
  });

  it.each([
    ["/Client/2024/Q1", "/Client"],
    ["/Client", "/Client"],
    ["/", null],
    ["", null],
  ])("client of %s", (path, expected) => {
    expect(clientOfViewPath(path)).toBe(expected);
  });
});
