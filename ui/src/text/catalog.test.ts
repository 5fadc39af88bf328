import { describe, expect, it } from "vitest";
import {
  AVAILABILITY_PERIODS,
  fillTemplate,
  formatCount,
  notSentText,
  periodText,
  pluralText,
  problemReasonText,
  TextCatalog,
} from "./catalog";

type Node = string | { readonly [key: string]: Node };

/** Every text of the table with its dotted name. */
function allTexts(node: Node = TextCatalog as Node, prefix = ""): [string, string][] {
  if (typeof node === "string") return [[prefix, node]];
  return Object.entries(node).flatMap(([key, child]) => allTexts(child, prefix ? `${prefix}.${key}` : key));
}

const texts = allTexts();

describe("the table", () => {
  it("holds 256 texts in appName and the 20 sections, in order and with their sizes", () => {
    expect(texts).toHaveLength(256);
    const sizes = Object.entries(TextCatalog)
      .filter(([, value]) => typeof value !== "string")
      .map(([section, value]) => [section, allTexts(value as Node).length]);
    expect(sizes).toEqual([
      ["common", 9], ["login", 9], ["connect", 22], ["setup", 13], ["status", 7], ["settings", 24],
      ["tray", 4], ["nav", 9], ["sync", 18], ["recents", 9], ["file", 29], ["update", 3], ["notify", 22],
      ["folder", 11], ["waiting", 15], ["delete", 6], ["selection", 5], ["move", 9], ["problems", 11],
      ["archive", 20],
    ]);
    expect(Object.keys(TextCatalog)[0]).toBe("appName");
    expect(TextCatalog.appName).toBe("Cavendrel Sync");
  });

  it("follows the typography of the texts", () => {
    for (const [name, text] of texts) {
      if (name !== "common.error") expect([name, text.includes("'")]).toEqual([name, false]);
      expect([name, text.includes("...")]).toEqual([name, false]);
      expect([name, /"/.test(text)]).toEqual([name, false]);
      expect([name, text.trim()]).toEqual([name, text]);
    }
    expect(TextCatalog.common.error).toBe("No s'ha pogut completar l'operació. Torna-ho a provar.");
    expect(TextCatalog.common.cancel).toBe("Cancel\u00b7la");
    expect(TextCatalog.connect.linkHint).toContain("\u2192");
    expect(TextCatalog.connect.addressPlaceholder.endsWith("\u2026")).toBe(true);
    expect(TextCatalog.delete.titleOne).toBe("Vols eliminar \u00ab{name}\u00bb?");
  });

  it("uses only the known placeholders, in 33 texts", () => {
    const words = new Set(["firm", "version", "n", "name", "time", "date", "client", "when", "need", "free", "server"]);
    const withPlaceholders = texts.filter(([, text]) => /\{\w+\}/.test(text));
    expect(withPlaceholders).toHaveLength(33);
    for (const [name, text] of withPlaceholders) {
      for (const [, word] of text.matchAll(/\{(\w+)\}/g)) expect([name, words.has(word)]).toEqual([name, true]);
    }
  });

  it("never puts {n} in a singular form", () => {
    const singulars = texts.filter(([name]) => name.endsWith("One"));
    expect(singulars.length).toBeGreaterThanOrEqual(11);
    for (const [name, text] of singulars) expect([name, text.includes("{n}")]).toEqual([name, false]);
  });

  it("keeps equal texts under different keys", () => {
    expect(TextCatalog.settings.deviceName).toBe(TextCatalog.setup.deviceNameLabel);
    expect(TextCatalog.nav.settings).toBe(TextCatalog.settings.title);
    expect(TextCatalog.file.notNotified).toBe(TextCatalog.file.backlog);
  });
});

describe("fillTemplate", () => {
  it.each([
    ["fills every known placeholder", "Vols eliminar {n} fitxers?", { n: 1234 }, "Vols eliminar 1234 fitxers?"],
    ["leaves a placeholder without value", "Per enviar a {client}", {}, "Per enviar a {client}"],
    ["returns a text without placeholders unchanged", "Tot al dia", { n: 2 }, "Tot al dia"],
    ["inserts an empty value as nothing", "Connectat a {firm}", { firm: "" }, "Connectat a "],
    ["does not scan inserted text again", "S’enviarà {when}", { when: "{n} {when}", n: 3 }, "S’enviarà {n} {when}"],
    ["fills the same word twice", "{a}-{a}", { a: "x" }, "x-x"],
    ["ignores runs that are not placeholders", "{ n } {} {n-1}", { n: 1 }, "{ n } {} {n-1}"],
    ["never takes a value from the object prototype", "{constructor} {toString}", {}, "{constructor} {toString}"],
    ["writes numbers without grouping", "{need}", { need: 1234567.5 }, "1234567.5"],
  ])("%s", (_label, template, values, expected) => {
    expect(fillTemplate(template, values)).toBe(expected);
  });
});

describe("pluralText", () => {
  const { countOne, countMany } = TextCatalog.selection;

  it.each([
    [1, "1 fitxer seleccionat"],
    [0, "0 fitxers seleccionats"],
    [2, "2 fitxers seleccionats"],
    [1234, "1.234 fitxers seleccionats"],
    [1234567, "1.234.567 fitxers seleccionats"],
  ])("with the count %d gives %s", (count, expected) => {
    expect(pluralText(count, countOne, countMany)).toBe(expected);
  });

  it("groups digits where fillTemplate alone does not", () => {
    expect(pluralText(1234, TextCatalog.notify.sentOne, TextCatalog.notify.sentMany)).toBe("Avís enviat a 1.234 persones.");
    expect(fillTemplate(TextCatalog.delete.titleMany, { n: 1234 })).toBe("Vols eliminar 1234 fitxers?");
  });

  it("fills only {n}, after the caller filled the rest", () => {
    const { copiedOne, copiedMany } = TextCatalog.folder;
    const name = { name: "Acme" };
    expect(pluralText(3, fillTemplate(copiedOne, name), fillTemplate(copiedMany, name))).toBe("3 fitxers copiats a «Acme».");
    expect(pluralText(1, fillTemplate(copiedOne, name), fillTemplate(copiedMany, name))).toBe("1 fitxer copiat a «Acme».");
    expect(pluralText(2, "{n} {name}", "{n} de {name}")).toBe("2 de {name}");
  });

  it("formats counts the Catalan way", () => {
    expect(formatCount(1234)).toBe("1.234");
    expect(formatCount(999)).toBe("999");
  });
});

describe("texts keyed by outside codes", () => {
  it.each([
    ["no_members", "No s’ha enviat: el client no té ningú a qui avisar."],
    ["send_failed", "No s’ha pogut enviar el correu. Torna-ho a provar amb «Avisa el client»."],
    ["quota_exceeded", "No s’ha enviat el correu."],
    ["toString", "No s’ha enviat el correu."],
  ])("a notice not sent for %s reads %s", (code, text) => {
    expect(notSentText(code)).toBe(text);
  });

  it.each([
    ["diskFull", "No queda espai al disc."],
    ["other", "Es tornarà a provar automàticament."],
    ["quantum", "Es tornarà a provar automàticament."],
    ["__proto__", "Es tornarà a provar automàticament."],
  ])("a problem of kind %s reads %s", (kind, text) => {
    expect(problemReasonText(kind)).toBe(text);
  });

  it("offers the four availability periods in order", () => {
    expect(AVAILABILITY_PERIODS.map(periodText)).toEqual(["1 dia", "1 setmana", "1 mes", "Sempre"]);
  });
});
