import { describe, expect, it } from "vitest";
import { clockTime, countdownText, dayLabel, departureText, groupByDay } from "./clock";

// Dates are built from local calendar fields so that the cases hold in any
// time zone the tests run in.
const at = (y: number, m: number, d: number, h = 12, min = 0, s = 0, ms = 0) =>
  new Date(y, m - 1, d, h, min, s, ms).getTime();

describe("countdownText", () => {
  const now = at(2026, 12, 17, 10, 0);
  it.each([
    ["125,400 ms left rounds up to whole seconds", 125_400, "d’aquí a 2:06"],
    ["exactly two minutes", 120_000, "d’aquí a 2:00"],
    ["a fraction of a second", 1, "d’aquí a 0:01"],
    ["59 minutes 59.5 seconds reads as a full hour of clock", 3_599_500, "d’aquí a 60:00"],
    ["an hour or more names the time of day", 3_600_000, "cap a les 11:00"],
    ["later the same day", 5 * 3_600_000 + 7 * 60_000, "cap a les 15:07"],
  ])("%s", (_name, left, expected) => {
    expect(countdownText(now + left, now)).toBe(expected);
  });

  it.each([0, -1, -60_000])("has nothing to count once due (%d ms left)", (left) => {
    expect(countdownText(now + left, now)).toBeNull();
  });

  it("names the day of a departure after midnight", () => {
    const late = at(2026, 12, 17, 22, 30);
    expect(countdownText(at(2026, 12, 18, 9, 5), late)).toBe("el 18 de des. cap a les 09:05");
  });
});

describe("departureText", () => {
  it.each([
    ["same day, even when already past", at(2026, 12, 17, 8, 0), at(2026, 12, 17, 10, 0), "cap a les 08:00"],
    ["tomorrow", at(2026, 12, 18, 9, 5), at(2026, 12, 17, 10, 0), "el 18 de des. cap a les 09:05"],
    ["into the new year", at(2027, 1, 1, 0, 10), at(2026, 12, 31, 23, 50), "el 1 de gen. cap a les 00:10"],
    ["a month written with an apostrophe", at(2027, 4, 2, 18, 45), at(2027, 3, 30, 9, 0), "el 2 d’abr. cap a les 18:45"],
  ])("%s", (_name, due, now, expected) => {
    expect(departureText(due, now)).toBe(expected);
  });
});

describe("dayLabel", () => {
  it.each([
    ["today, just after midnight", at(2026, 12, 17, 0, 1), at(2026, 12, 17, 23, 59), "Avui"],
    ["one minute before midnight is yesterday", at(2026, 12, 16, 23, 59), at(2026, 12, 17, 0, 0), "Ahir"],
    ["yesterday across a year change", at(2026, 12, 31, 23, 50), at(2027, 1, 1, 0, 10), "Ahir"],
    ["two days back across a year change", at(2026, 12, 30, 12, 0), at(2027, 1, 1, 0, 10), "Dimecres, 30 de desembre"],
    ["yesterday across a month change", at(2027, 2, 28, 9, 0), at(2027, 3, 1, 8, 0), "Ahir"],
    ["older, with the month's apostrophe", at(2027, 4, 2, 9, 0), at(2027, 4, 10, 9, 0), "Divendres, 2 d’abril"],
  ])("%s", (_name, when, now, expected) => {
    expect(dayLabel(new Date(when).toISOString(), now)).toBe(expected);
  });
});

describe("groupByDay", () => {
  it("groups consecutive rows and keeps the server's order, repeating a day that comes back", () => {
    const now = at(2026, 12, 17, 15, 0);
    const rows = [
      { id: "a", when: new Date(at(2026, 12, 17, 14, 0)).toISOString() },
      { id: "b", when: new Date(at(2026, 12, 17, 9, 0)).toISOString() },
      { id: "c", when: new Date(at(2026, 12, 16, 18, 0)).toISOString() },
      { id: "d", when: new Date(at(2026, 12, 17, 8, 0)).toISOString() },
      { id: "e", when: new Date(at(2026, 12, 10, 8, 0)).toISOString() },
    ];
    const groups = groupByDay(rows, (row) => row.when, now);
    expect(groups.map((group) => [group.label, group.items.map((row) => row.id).join("")])).toEqual([
      ["Avui", "ab"],
      ["Ahir", "c"],
      ["Avui", "d"],
      ["Dijous, 10 de desembre", "e"],
    ]);
  });
});

describe("clockTime", () => {
  it("writes hour and minute in two digits, and nothing for a broken time", () => {
    expect(clockTime(new Date(at(2026, 1, 2, 0, 7)).toISOString())).toBe("00:07");
    expect(clockTime("not a time")).toBe("");
  });
});
