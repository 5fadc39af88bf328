import { describe, expect, it } from "vitest";
import { keepIfSame, sameContent } from "./sameContent";

describe("sameContent", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["equal primitives", 3, 3, true],
    ["NaN and NaN", Number.NaN, Number.NaN, true],
    ["a number and its text", 1, "1", false],
    ["null and an empty object", null, {}, false],
    ["nested records in another key order", { a: [1, { b: null }], c: "x" }, { c: "x", a: [1, { b: null }] }, true],
    ["a changed nested value", { a: [1, { b: null }] }, { a: [1, { b: 0 }] }, false],
    ["an extra key", { a: 1 }, { a: 1, b: undefined }, false],
    ["arrays in another order", [1, 2], [2, 1], false],
    ["an array and an object with its indices", [1], { 0: 1 }, false],
  ])("%s", (_name, a, b, same) => {
    expect(sameContent(a, b)).toBe(same);
    expect(sameContent(b, a)).toBe(same);
  });

  it("keeps the current object for the same content and takes a different one", () => {
    const current = { items: [{ path: "/a" }] };
    expect(keepIfSame(current, { items: [{ path: "/a" }] })).toBe(current);
    const next = { items: [{ path: "/b" }] };
    expect(keepIfSame(current, next)).toBe(next);
  });
});
