import { describe, expect, it } from "vitest";
import type { Overview } from "../ipc/types";
import { statusSummary } from "./statusSummary";

const base: Overview = {
  state: "upToDate",
  toDownload: 0,
  toUpload: 0,
  problems: 0,
  currentFile: null,
  folderPath: "/home/u/EMPRESES",
  folderId: "f1",
  checkedAt: 1_000_000,
};
const at = (patch: Partial<Overview>): Overview => ({ ...base, ...patch });

describe("status summary", () => {
  it.each<[string, Overview | null, number, string, string | null, string]>([
    ["no overview", null, 0, "Iniciant…", null, "neutral"],
    ["starting", at({ state: "starting" }), 0, "Iniciant…", null, "neutral"],
    ["not set up", at({ state: "notSetUp" }), 0, "Pendent de configurar", null, "neutral"],
    ["paused", at({ state: "paused" }), 0, "En pausa", "Els fitxers no es mouen fins que la reprenguis.", "neutral"],
    ["connecting", at({ state: "connecting" }), 0, "Connectant…", null, "neutral"],
    ["offline", at({ state: "offline" }), 0, "Sense connexió", "Els canvis s’enviaran quan tornis a tenir connexió.", "warning"],
    ["one problem", at({ state: "problems", problems: 1 }), 0, "1 fitxer amb problemes", "Mostra’ls", "danger"],
    ["many problems", at({ state: "problems", problems: 1200 }), 0, "1.200 fitxers amb problemes", "Mostra’ls", "danger"],
    ["syncing, nothing left", at({ state: "syncing" }), 0, "Sincronitzant", null, "progress"],
    ["syncing, one left", at({ state: "syncing", toDownload: 1 }), 0, "Sincronitzant", "Falta 1 fitxer", "progress"],
    ["syncing, both ways", at({ state: "syncing", toDownload: 2, toUpload: 3 }), 0, "Sincronitzant", "Falten 5 fitxers", "progress"],
    ["checked 59 s ago", base, base.checkedAt + 59_000, "Tot al dia", "Comprovat ara mateix", "brand"],
    ["checked 61 s ago", base, base.checkedAt + 61_000, "Tot al dia", "Comprovat fa 1 min", "brand"],
    ["checked 2 h ago", base, base.checkedAt + 125 * 60_000, "Tot al dia", "Comprovat fa 125 min", "brand"],
  ])("%s", (_name, overview, now, word, hint, tone) => {
    const summary = statusSummary(overview, now);
    expect(summary.word).toBe(word);
    expect(summary.hint?.text ?? null).toBe(hint);
    expect(summary.tone).toBe(tone);
  });

  it("offers the problems link only for problems", () => {
    expect(statusSummary(at({ state: "problems", problems: 2 }), 0).hint?.kind).toBe("problems");
    expect(statusSummary(at({ state: "paused" }), 0).hint?.kind).toBe("text");
  });
});
